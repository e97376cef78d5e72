// Reading one Pascal VOC annotation file into boxes.

#include "dataset/voc_reader.h"

#include <climits>
#include <string>

#include <tinyxml2.h>

#include "core/bounded_file.h"
#include "core/errors.h"
#include "core/limits.h"
#include "core/regular_file.h"

namespace {

using tinyxml2::XMLElement;

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw vintrel::data_error(vintrel::printable(path) + ": " + problem);
}

std::string at_line(const XMLElement* element) { return "line " + std::to_string(element->GetLineNum()) + ": "; }

// The int of the first `name` child of `bndbox`; a missing child or text is a
// problem of the file.
int coordinate(const XMLElement* bndbox, const char* name, const std::string& path) {
  const XMLElement* child = bndbox->FirstChildElement(name);
  if (child == nullptr) fail(path, at_line(bndbox) + "\"bndbox\" has no \"" + name + "\"");
  const char* text = child->GetText();
  if (text == nullptr) fail(path, at_line(child) + "\"" + name + "\" has no text");
  const int value = vintrel::parse_leading_int(text);
  if (value < -vintrel::max_box_coordinate || value > vintrel::max_box_coordinate) {
    fail(path, at_line(child) + "\"" + name + "\" value " + vintrel::printable(text) + " is outside " +
                   std::to_string(-vintrel::max_box_coordinate) + " .. " + std::to_string(vintrel::max_box_coordinate));
  }
  return value;
}

// Refuses a box whose `low` corner lies beyond its `high` one: its width or
// height would be negative, and the logarithm of it in the heatmap targets
// is not a number. Equal values (an empty box) are accepted.
void check_order(const XMLElement* bndbox, const char* low_name, int low, const char* high_name, int high,
                 const std::string& path) {
  if (low <= high) return;
  fail(path, at_line(bndbox) + "\"" + low_name + "\" " + std::to_string(low) + " is greater than \"" + high_name +
                 "\" " + std::to_string(high));
}

// Loads the file into `document`, reading at most max_annotation_bytes of
// it. tinyxml2 reads no DTD and resolves only the predefined and numeric
// character entities, so nothing outside the file is ever fetched.
void load_document(tinyxml2::XMLDocument& document, const std::string& path) {
  // A FIFO would block the reader for ever; a directory has no text.
  const std::string kind_problem =
      vintrel::regular_file_problem(path, "annotation file missing", "annotation path is not a regular file");
  if (!kind_problem.empty()) fail(path, kind_problem);
  std::string text;
  const std::string problem = vintrel::read_bounded_file(path, vintrel::max_annotation_bytes, text);
  if (problem == "not a regular file") fail(path, "annotation path is not a regular file");
  if (!problem.empty()) fail(path, "annotation file " + problem);
  if (document.Parse(text.data(), text.size()) == tinyxml2::XML_SUCCESS) return;
  fail(path, "annotation cannot be parsed: " + vintrel::printable(document.ErrorStr()));
}

}  // namespace

int vintrel::parse_leading_int(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate the magnitude in a wider type and stop growing it once it is
  // past the int range, so that any number of digits is safe.
  long long magnitude = 0;
  const long long cap = static_cast<long long>(INT_MAX) + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > cap) magnitude = cap;
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);  // -cap is exactly INT_MIN
}

void vintrel::read_voc_boxes(const std::string& path, const std::map<std::string, int>& classes,
                             std::vector<box>& labels_box) {
  tinyxml2::XMLDocument document;
  load_document(document, path);
  const XMLElement* root = document.RootElement();
  if (root == nullptr) fail(path, "annotation has no root element");
  // From the first "object" on, every following sibling is visited whatever
  // its name; only direct children are read, so the boxes of part elements
  // nested in an object never count.
  for (const XMLElement* element = root->FirstChildElement("object"); element != nullptr;
       element = element->NextSiblingElement()) {
    const XMLElement* bndbox = element->FirstChildElement("bndbox");
    if (bndbox == nullptr) continue;
    box found;
    found.xmin = coordinate(bndbox, "xmin", path);
    found.ymin = coordinate(bndbox, "ymin", path);
    found.xmax = coordinate(bndbox, "xmax", path);
    found.ymax = coordinate(bndbox, "ymax", path);
    check_order(bndbox, "xmin", found.xmin, "xmax", found.xmax, path);
    check_order(bndbox, "ymin", found.ymin, "ymax", found.ymax, path);
    const XMLElement* name = element->FirstChildElement("name");
    if (name == nullptr) fail(path, at_line(element) + "element with a \"bndbox\" has no \"name\"");
    // An empty <name/> is the empty class name, which a class-name file may list.
    const char* text = name->GetText();
    found.name = text == nullptr ? std::string() : std::string(text);
    // find, never operator[]: worker threads read the map at the same time.
    const auto entry = classes.find(found.name);
    if (entry == classes.end()) fail(path, "label name " + vintrel::printable(found.name) + " error!");
    found.label = entry->second;
    labels_box.push_back(found);
  }
}
