// Showing file names and other text from data files inside error messages,
// and the policy that turns exceptions into problems of a sample.

#include <cstdio>
#include <string>

#include <opencv2/core.hpp>

#include "core/errors.h"

namespace {

unsigned char byte_at(const std::string& text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of two to four bytes starting at
// `i`, or 0 when there is none (overlong forms, surrogates and values past
// U+10FFFF are not well-formed).
std::size_t multibyte_length(const std::string& text, std::size_t i) {
  const unsigned char lead = byte_at(text, i);
  const unsigned char second = byte_at(text, i + 1);
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!continuation(byte_at(text, i + k))) return 0;
  }
  return length;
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

std::string vintrel::printable(const std::string& text) {
  static const std::string byte_order_mark = "\xEF\xBB\xBF";
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char byte = byte_at(text, i);
    if (byte < 0x80) {
      shown += ascii_escape(byte);
      ++i;
      continue;
    }
    const std::size_t length = multibyte_length(text, i);
    if (length == 0) {
      shown += hex_escape(byte);
      ++i;
    } else {
      const std::string sequence = text.substr(i, length);
      shown += sequence == byte_order_mark ? "\\ufeff" : sequence;
      i += length;
    }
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
