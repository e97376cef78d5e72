// Showing file names and other text from data files inside error messages,
// and the policy that turns exceptions into problems of a sample.

#include <cstdio>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "core/errors.h"

namespace {

// What a lead byte of UTF-8 allows: the length of its sequence (0: it is no
// lead byte) and the range of the byte after it; every later byte is a
// plain continuation byte 0x80 .. 0xBF.
struct utf8_lead {
  std::size_t length;
  unsigned char low, high;
};

utf8_lead lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};  // no overlong forms
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};
}

std::string hex_escape(unsigned char byte) {
  char buffer[5];
  std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
  return buffer;
}

std::string ascii_escape(unsigned char byte) {
  switch (byte) {
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\\':
      return "\\\\";
    default:
      return byte < 0x20 || byte == 0x7F ? hex_escape(byte) : std::string(1, static_cast<char>(byte));
  }
}

}  // namespace

std::size_t vintrel::utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto at = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  if (at(i) < 0x80) return 1;
  const utf8_lead lead = lead_rule(static_cast<unsigned char>(at(i)));
  if (lead.length == 0 || at(i + 1) < lead.low || at(i + 1) > lead.high) return 0;
  for (std::size_t k = 2; k < lead.length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return lead.length;
}

std::string vintrel::printable(const std::string& text) {
  static const std::string byte_order_mark = "\xEF\xBB\xBF";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(text, i);
    if (byte < 0x80) {
      shown += ascii_escape(byte);
    } else if (length == 0) {
      shown += hex_escape(byte);
    } else {
      const std::string sequence = text.substr(i, length);
      shown += sequence == byte_order_mark ? "\\ufeff" : sequence;
    }
    i += length == 0 ? 1 : length;
  }
  return shown;
}

vintrel::caught_error vintrel::describe_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc& e) {
    return {e.what(), true};
  } catch (const cv::Exception& e) {
    return {e.what(), e.code == cv::Error::StsNoMem};
  } catch (const std::exception& e) {
    return {e.what(), false};
  } catch (...) {
    return {"unknown error", false};
  }
}

std::string vintrel::problem_of(const std::function<void()>& step, const std::string& file) {
  try {
    step();
    return std::string();
  } catch (const vintrel::data_error& error) {
    return error.what();  // already "<file>: <problem>"
  } catch (...) {
    const caught_error caught = describe_error(std::current_exception());
    if (caught.out_of_memory) throw memory_exhausted(caught.message);
    return file.empty() ? caught.message : vintrel::printable(file) + ": " + caught.message;
  }
}
