#include "production_line/unit_outcome.h"

namespace vk35r {

QString result_name(UnitResult result) {
    switch (result) {
    case UnitResult::confirmed:
        return QStringLiteral("confirmed");
    case UnitResult::failed:
        return QStringLiteral("failed");
    case UnitResult::stopped:
        return QStringLiteral("stopped");
    }
    return {};
}

std::optional<UnitResult> result_named(const QString& name) {
    for (const UnitResult result : {UnitResult::confirmed, UnitResult::failed, UnitResult::stopped})
        if (result_name(result) == name)
            return result;
    return std::nullopt;
}

} // namespace vk35r
