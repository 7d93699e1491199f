#include "store/byte_count.h"

#include <cmath>
#include <cstdio>

namespace velnor {

namespace {
std::string grouped(const std::string& digits) {
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (count > 0 && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return out;
}

std::string number(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    std::string text = buffer;
    auto point = text.find('.');
    std::string whole = point == std::string::npos ? text : text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    std::string sign;
    if (!whole.empty() && whole.front() == '-') {
        sign = "-";
        whole.erase(whole.begin());
    }
    return sign + grouped(whole) + (fraction.empty() ? "" : "." + fraction);
}
}  // namespace

std::string formatFileByteCount(int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    const double value = static_cast<double>(bytes);
    const double megabytes = std::round(value / 1e5) / 10.0;
    if (std::fabs(megabytes) < 1000.0) return number(value / 1e6, 1) + " MB";
    return number(value / 1e9, 2) + " GB";
}

}  // namespace velnor
