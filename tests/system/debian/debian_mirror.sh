#!/usr/bin/env bash
# Prints the URI of the Debian archive this machine's apt takes bookworm from, read from its own
# sources (one-line sources.list entries and deb822 .sources files), so that the guest is built
# from the same mirror as the machine. Exits 1, saying why, when no source names bookworm.
# Usage: debian_mirror.sh [APT_ETC] (default /etc/apt).
set -euo pipefail
etc="${1:-/etc/apt}"
suite=bookworm

files=()
[ -f "$etc/sources.list" ] && files+=("$etc/sources.list")
for file in "$etc"/sources.list.d/*.list "$etc"/sources.list.d/*.sources; do
    [ -f "$file" ] && files+=("$file")
done

for file in "${files[@]}"; do
    case "$file" in
    *.sources)
        # deb822: stanzas separated by empty lines; a stanza's URIs serve each of its Suites.
        awk -v suite="$suite" '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && enabled != "no" && (" " suites " ") ~ (" " suite " ") &&
                    (" " components " ") ~ / main /) {
                    split(uris, list, " ")
                    print list[1]
                    found = 1
                    exit
                }
                types = uris = suites = components = ""; enabled = "yes"
            }
            BEGIN { enabled = "yes" }
            /^[[:space:]]*#/ { next }
            /^[[:space:]]*$/ { flush(); next }
            {
                key = tolower($1); sub(/:$/, "", key)
                value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
                if (key == "types") types = value
                else if (key == "uris") uris = value
                else if (key == "suites") suites = value
                else if (key == "components") components = value
                else if (key == "enabled") enabled = tolower(value)
            }
            END { if (!found) flush() }
        ' "$file"
        ;;
    *)
        # One line per source: deb [options] URI SUITE COMPONENT...
        sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$file" |
            awk -v suite="$suite" '$1 == "deb" && $3 == suite {
                for (i = 4; i <= NF; i++) if ($i == "main") { print $2; exit }
            }'
        ;;
    esac
done | head -n 1 | grep . && exit 0

echo "No apt source of this machine names Debian's $suite with its main component" \
    "(looked in ${files[*]:-$etc, which has no sources})." >&2
exit 1
