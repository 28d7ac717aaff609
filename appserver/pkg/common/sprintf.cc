/*
 * Turns values into plain text and fills printf-style placeholders with them. Arguments reach
 * FormatArgs already converted to text, with a numeric value kept beside it for numbers, so one
 * pass over the format needs no type knowledge. Mismatched counts never fail; they leave a visible
 * marker in the output.
 */
#include "appserver/pkg/common/sprintf.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "absl/strings/str_cat.h"

namespace kavrel::common {

void AppendValue(std::string* out, std::string_view v) { out->append(v); }

void AppendValue(std::string* out, const char* v) {
  if (v == nullptr) {
    out->append("<nil>");
  } else {
    out->append(v);
  }
}

void AppendValue(std::string* out, bool v) { out->append(v ? "true" : "false"); }

void AppendValue(std::string* out, const absl::Status& v) {
  if (v.ok()) {
    out->append("<nil>");
  } else {
    out->append(v.message().data(), v.message().size());
  }
}

void AppendValue(std::string* out, std::nullptr_t) { out->append("<nil>"); }

void AppendValue(std::string* out, absl::Duration v) { out->append(absl::FormatDuration(v)); }

void AppendSigned(std::string* out, int64_t v) { absl::StrAppend(out, v); }

void AppendUnsigned(std::string* out, uint64_t v) { absl::StrAppend(out, v); }

// For single precision the value is narrowed back to float before its digits are sought; as a
// double, 0.1f would print as 0.10000000149011612 instead of 0.1.
void AppendFloat(std::string* out, double v, bool single_precision) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // The shortest digits that read back to the same value decide; the exponent then picks between
  // the fixed and the scientific layout.
  std::to_chars_result sci =
      single_precision
          ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::scientific)
          : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci_text(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = sci_text.find('e');
  int exponent = 0;
  // from_chars rejects a leading plus but accepts a minus, so only the plus is skipped: "1e+21"
  // gives 21 and "1e-05" gives -5.
  std::from_chars(sci_text.data() + e + 1 + (sci_text[e + 1] == '+' ? 1 : 0),
                  sci_text.data() + sci_text.size(), exponent);
  if (exponent < -4 || exponent >= 21) {
    out->append(sci_text);
    return;
  }
  // This overwrites the buffer that sci_text points into, so sci_text must not be used from here
  // on. The exponent is now between -4 and 20, which keeps the fixed form well within 64
  // characters.
  std::to_chars_result fixed =
      single_precision
          ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v), std::chars_format::fixed)
          : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  out->append(buf, static_cast<size_t>(fixed.ptr - buf));
}

namespace internal {

std::string FormatArgs(std::string_view format, const FormatArg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + count * 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // Optional precision: ".N".
    size_t j = i + 1;
    int precision = -1;
    if (format[j] == '.') {
      ++j;
      int p = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        p = p * 10 + (format[j] - '0');
        // Clamping at each digit also keeps a long digit run from overflowing the int; "%.99f"
        // prints 17 decimals.
        if (p > 17) p = 17;
        ++j;
      }
      // A dot without digits means precision 0, while -1 stands for no dot at all.
      precision = p;
      if (j >= format.size()) {
        out.append("%!(NOVERB)");
        break;
      }
    }
    char verb = format[j];
    // Moves to the verb, so the loop's increment continues just after it.
    i = j;
    // Checked before an argument is fetched, because "%%" consumes none.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= count) {
      out.append("%!");
      out.push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& arg = args[next++];
    if (verb == 'f' && arg.is_number) {
      char buf[512];
      // The largest double has 309 integer digits, so with at most 17 decimals it still fits in
      // the buffer.
      int n = std::snprintf(buf, sizeof(buf), "%.*f", precision < 0 ? 6 : precision, arg.number);
      if (n > 0 && static_cast<size_t>(n) < sizeof(buf)) {
        out.append(buf, static_cast<size_t>(n));
      } else {
        out.append(arg.text);
      }
      continue;
    }
    out.append(arg.text);
  }
  // For "a:%v" with 1, "x" and 2, next stops at 1 and the output ends in "%!(EXTRA x, 2)".
  if (next < count) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < count; ++k) {
      if (k > next) out.append(", ");
      out.append(args[k].text);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace internal

}  // namespace kavrel::common
