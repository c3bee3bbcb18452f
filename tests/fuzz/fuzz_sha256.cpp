// The --sha256 value: the 64 digits alone, or a line of sha256sum for the image. What is taken is
// 64 lower-case digits, the same digits as given and taken again as they are; what is refused
// says why in one readable line.

#include "fuzz_checks.h"
#include "upgrade/image_check.h"

using namespace vk35r;
using vk35r::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The value, then the image's path after the first NUL byte.
    const std::vector<QByteArray> parts = fuzz::fields(data, size, '\0', 2);
    const QString value = QString::fromUtf8(parts.front());
    const QString image = parts.size() > 1 ? QString::fromUtf8(parts[1]) : QStringLiteral("a.bin");

    QString error;
    const std::optional<QString> expected = expected_sha256(value, image, error);
    if (!expected) {
        require(!error.isEmpty(), "a refusal says why");
        fuzz::require_readable(error, "a refusal is one readable line");
        return 0;
    }
    require(expected->size() == 64, "64 digits", *expected);
    for (const QChar c : *expected)
        require((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'), "lower-case hex", *expected);
    require(value.first(64).toLower() == *expected, "the digits given", value);
    QString again_error;
    require(expected_sha256(*expected, image, again_error) == expected,
            "the digits taken are taken again", again_error);
    // sha256sum writes a name with a line break otherwise.
    if (!image.isEmpty() && !image.contains(QLatin1Char('\n')))
        require(expected_sha256(*expected + QStringLiteral("  ") + image, image, again_error) ==
                    expected,
                "sha256sum's line for the image is taken", again_error);
    return 0;
}
