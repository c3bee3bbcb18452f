# Runs every case of the small guest, or those named in vk35r.cases=a,b on the kernel's command
# line, one after the other (see lib.sh for what each prints).
. ./lib.sh
. ./cases.sh
wanted=""
for word in $(cat /proc/cmdline); do
    case "$word" in
    vk35r.cases=*) wanted="$(echo "${word#vk35r.cases=}" | tr , ' ')" ;;
    esac
done
[ -n "$wanted" ] || wanted="$(sed -n 's/^case_\([a-z_0-9]*\)() {$/\1/p' ./cases.sh)"
for name in $wanted; do
    run_case "$name"
done
