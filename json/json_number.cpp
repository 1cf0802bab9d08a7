/*
 * Reads the leading decimal number of a text and narrows doubles to 32-bit integers, without
 * consulting the locale. JsonReadDecimal measures the longest valid prefix, converts that span
 * with std::from_chars and applies the sign itself. An out-of-range result does not tell overflow
 * from underflow, so IsTooLarge inspects the digits again to choose infinity or zero.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include "json/json_node.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// White space as the C locale has it, whatever the process's locale is.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether a decimal text that cannot be represented is too large rather than too small: its
// leading digit's power of ten decides.
bool IsTooLarge(std::string_view number) {
    std::size_t p = 0;
    const std::size_t n = number.size();
    // Ends as the decimal exponent of the leading digit plus one: 123 gives 3 and 0.001 gives -2.
    // With an exponent, 0.001e400 gives -2 + 400 = 398, too large.
    std::int64_t magnitude = 0;
    bool nonZero = false;
    for (; p < n && IsDigit(number[p]); ++p) {
        if (nonZero || number[p] != '0') {
            nonZero = true;
            ++magnitude;
        }
    }
    if (p < n && number[p] == '.') {
        for (++p; p < n && IsDigit(number[p]); ++p) {
            if (nonZero) continue;
            if (number[p] != '0') {
                nonZero = true;
            } else {
                --magnitude;
            }
        }
    }
    if (!nonZero) return false;
    std::int64_t exponent = 0;
    if (p < n && (number[p] == 'e' || number[p] == 'E')) {
        ++p;
        const bool negative = p < n && number[p] == '-';
        if (p < n && (number[p] == '+' || number[p] == '-')) ++p;
        for (; p < n && IsDigit(number[p]); ++p) {
            // Stops growing once past a billion, so a long run of exponent digits cannot overflow.
            if (exponent < 1000000000) exponent = exponent * 10 + (number[p] - '0');
        }
        if (negative) exponent = -exponent;
    }
    return magnitude + exponent > 0;
}

}  // namespace

double JsonReadDecimal(std::string_view t) {
    const std::size_t n = t.size();
    std::size_t p = 0;
    while (p < n && IsSpace(t[p])) ++p;
    bool negative = false;
    if (p < n && (t[p] == '+' || t[p] == '-')) {
        // Handled here because from_chars does not accept a leading plus.
        negative = t[p] == '-';
        ++p;
    }
    const std::size_t begin = p;
    while (p < n && IsDigit(t[p])) ++p;
    std::size_t digits = p - begin;
    if (p < n && t[p] == '.') {
        const std::size_t fraction = ++p;
        while (p < n && IsDigit(t[p])) ++p;
        digits += p - fraction;
    }
    // Digits on either side of the point suffice: ".5" and "5." are read, "." is 0.
    if (digits == 0) return 0.0;
    if (p < n && (t[p] == 'e' || t[p] == 'E')) {
        std::size_t q = p + 1;
        if (q < n && (t[q] == '+' || t[q] == '-')) ++q;
        // The exponent joins the span only when a digit follows, so "2e+" reads as 2.
        if (q < n && IsDigit(t[q])) {
            while (q < n && IsDigit(t[q])) ++q;
            p = q;
        }
    }
    // The span holds only digits, one point and an exponent, so no hexadecimal, infinity or
    // NaN form can reach the conversion.
    const std::string_view number = t.substr(begin, p - begin);
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value,
                                        std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        value = IsTooLarge(number) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (result.ec != std::errc()) {
        value = 0.0;
    }
    return negative ? -value : value;
}

std::int32_t JsonTruncateToInt32(double value) {
    if (std::isnan(value)) return 0;
    // These bounds are the first doubles whose truncation no longer fits; -2147483648.9 still
    // truncates to the minimum. Casting anything beyond them would be undefined.
    if (value >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}
