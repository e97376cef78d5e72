// Reading Pascal VOC annotation files into boxes.

#include "dataset/voc_reader.h"

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "dataset/voc_files.h"
#include "support/fixtures.h"

namespace {

using fixtures::bndbox_xml;
using fixtures::temp_dir;
using fixtures::voc_object;
using fixtures::voc_xml;
using fixtures::write_text;

// The class map a detection dataset reads from its class file: dog 1, cat 2,
// " bird" 3, "" 4.
struct voc_reader : testing::Test {
  // Each test gets its own fixture object, so every test writes classes.txt and its annotation
  // files into a fresh folder.
  temp_dir dir;
  // Filled in SetUp and passed to every read_voc_boxes call, so it decides which object names are
  // accepted and which label each one gets.
  std::map<std::string, int> classes;

  void SetUp() override {
    // The leading blank and the final "\n\n" are deliberate: the class " bird" keeps its space and
    // the empty fourth line is a class of its own, as NamesAreTakenExactlyAndEntitiesResolved
    // expects.
    write_text(dir.file("classes.txt"), "dog\ncat\n bird\n\n");
    vintrel::read_voc_classes(dir.file("classes.txt"), DETECTION, classes);
  }

  // Writes `xml` to a file and parses it.
  std::vector<box> parse(const std::string& xml, std::vector<box> boxes = {}) {
    // Every call rewrites the same a.xml, so one test can parse several documents in a row.
    const std::string path = dir.file("a.xml");
    write_text(path, xml);
    // read_voc_boxes appends to the vector it is given, which AppendsToTheBoxesPassedIn relies on
    // when it passes earlier boxes in.
    vintrel::read_voc_boxes(path, classes, boxes);
    return boxes;
  }

  // The message of the data_error that parsing `path` throws.
  std::string error_of(const std::string& path) {
    // Only data_error is caught; any other exception escapes and fails the test.
    std::vector<box> boxes;
    try {
      vintrel::read_voc_boxes(path, classes, boxes);
    } catch (const vintrel::data_error& error) {
      return error.what();
    }
    // A fixed text instead of an empty string, so a missing error shows up clearly in the failed
    // comparison.
    return "(no error)";
  }

  // The problem part of the data_error that parsing `xml` throws.
  std::string error_of_xml(const std::string& xml) {
    const std::string path = dir.file("a.xml");
    write_text(path, xml);
    const std::string message = error_of(path);
    return message.rfind(path + ": ", 0) == 0 ? message.substr(path.size() + 2) : "(no file name) " + message;
  }
};

// The filename child stands in front of every body, so the objects are never the root's first
// child element.
std::string annotation(const std::string& body) { return "<annotation><filename>x</filename>" + body + "</annotation>"; }

std::string object(const std::string& name, const std::string& inside) {
  return "<object><name>" + name + "</name>" + inside + "</object>";
}

// Compares field by field, tagging each mismatch with `where`.
void expect_box(const box& actual, const box& expected, const std::string& where) {
  EXPECT_EQ(actual.xmin, expected.xmin) << where;
  EXPECT_EQ(actual.ymin, expected.ymin) << where;
  EXPECT_EQ(actual.xmax, expected.xmax) << where;
  EXPECT_EQ(actual.ymax, expected.ymax) << where;
  EXPECT_EQ(actual.label, expected.label) << where;
  EXPECT_EQ(actual.name, expected.name) << where;
}

TEST_F(voc_reader, ObjectsBecomeBoxesInFileOrder) {
  const std::vector<box> boxes =
      parse(voc_xml({{"cat", 1, 2, 3, 4, ""}, {"dog", 10, 20, 30, 40, ""}, {"cat", 5, 6, 7, 8, ""}}));
  ASSERT_EQ(boxes.size(), 3u);
  expect_box(boxes[0], {1, 2, 3, 4, 2, "cat"}, "box 0");
  expect_box(boxes[1], {10, 20, 30, 40, 1, "dog"}, "box 1");
  expect_box(boxes[2], {5, 6, 7, 8, 2, "cat"}, "box 2");
}

TEST_F(voc_reader, AppendsToTheBoxesPassedIn) {
  // Label 7 and the name "earlier" are in no class file; the box must come back untouched because
  // it is never looked up.
  box earlier{9, 9, 9, 9, 7, "earlier"};
  const std::vector<box> boxes = parse(voc_xml({{"dog", 1, 2, 3, 4, ""}}), {earlier});
  ASSERT_EQ(boxes.size(), 2u);
  expect_box(boxes[0], earlier, "kept");
  expect_box(boxes[1], {1, 2, 3, 4, 1, "dog"}, "appended");
}

TEST_F(voc_reader, CoordinateTextsConvertLikeAtoi) {
  const std::vector<box> boxes = parse(annotation(object(
      "dog", "<bndbox><xmin>-5</xmin><ymin>48.7</ymin><xmax> 12</xmax><ymax>1048576 px</ymax></bndbox>")));
  ASSERT_EQ(boxes.size(), 1u);
  expect_box(boxes[0], {-5, 48, 12, vintrel::max_box_coordinate, 1, "dog"}, "converted");
}

TEST_F(voc_reader, InvertedBoxesAreRefusedNamingTheLineAndBothValues) {
  // A negative width or height makes the ln-size heatmap targets NaN. Equal
  // corners (an empty box) stay allowed.
  const struct {
    std::string bndbox;
    const char* problem;
  } cases[] = {
      {bndbox_xml(30, 2, 20, 4), "line 3: \"xmin\" 30 is greater than \"xmax\" 20"},
      {bndbox_xml(1, 9, 3, -4), "line 3: \"ymin\" 9 is greater than \"ymax\" -4"},
      {bndbox_xml(5, 5, 4, 4), "line 3: \"xmin\" 5 is greater than \"xmax\" 4"},
  };
  for (const auto& c : cases) {
    const std::string xml = annotation("\n" + object("dog", bndbox_xml(1, 2, 3, 4)) + "\n" + object("cat", c.bndbox));
    EXPECT_EQ(error_of_xml(xml), c.problem) << c.bndbox;
  }
  // Equal corners give a zero-size box, which is kept.
  const std::vector<box> empty = parse(annotation(object("dog", bndbox_xml(7, 8, 7, 8))));
  ASSERT_EQ(empty.size(), 1u);
  expect_box(empty[0], {7, 8, 7, 8, 1, "dog"}, "empty box");
}

TEST_F(voc_reader, CoordinatesBeyondAnyImageAreRefused) {
  // Found by the sanitizer run of the bad-input corpus: 99999999999 became
  // INT_MAX and overflowed int arithmetic in the rotation of boxes.
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {{"1048577", "1048577"}, {"-1048577", "-1048577"}, {"99999999999", "99999999999"},
               {"-99999999999", "-99999999999"}, {" 2147483648\t", " 2147483648\\t"}};
  for (const auto& c : cases) {
    const std::string xml = annotation(object("dog", std::string("<bndbox><xmin>1</xmin><ymin>2</ymin><xmax>") +
                                                         c.text + "</xmax><ymax>4</ymax></bndbox>"));
    EXPECT_EQ(error_of_xml(xml), std::string("line 1: \"xmax\" value ") + c.shown +
                                     " is outside -1048576 .. 1048576")
        << c.text;
  }
}

TEST_F(voc_reader, CoordinateOrderInsideBndboxDoesNotMatter) {
  // The four children arrive as ymax, xmin, ymin, xmax, yet still map to 1, 2, 3, 4, so they are
  // found by name, not by position.
  const std::vector<box> boxes = parse(annotation(
      object("dog", "<bndbox><ymax>4</ymax><xmin>1</xmin><ymin>2</ymin><xmax>3</xmax></bndbox>")));
  ASSERT_EQ(boxes.size(), 1u);
  expect_box(boxes[0], {1, 2, 3, 4, 1, "dog"}, "reordered");
}

TEST_F(voc_reader, OnlyDirectChildrenAndTheFirstBndboxCount) {
  // The part's own bndbox is one level down inside the object and must be ignored.
  const std::string part = "<part><name>hand</name>" + bndbox_xml(50, 50, 60, 60) + "</part>";
  const std::vector<box> boxes = parse(annotation(
      object("dog", part + bndbox_xml(1, 2, 3, 4) + bndbox_xml(70, 70, 80, 80)) +
      "<group>" + object("cat", bndbox_xml(90, 90, 95, 95)) + "</group>"));
  // The part's box, the second bndbox and the object nested in <group> are
  // not read (the group itself has no bndbox child).
  ASSERT_EQ(boxes.size(), 1u);
  expect_box(boxes[0], {1, 2, 3, 4, 1, "dog"}, "the object's own box");
}

TEST_F(voc_reader, SiblingsOfTheFirstObjectCountWhateverTheirName) {
  const std::vector<box> boxes = parse(annotation(
      "<before><name>cat</name>" + bndbox_xml(7, 7, 7, 7) + "</before>" + object("dog", bndbox_xml(1, 2, 3, 4)) +
      "<thing><name>cat</name>" + bndbox_xml(5, 6, 7, 8) + "</thing>"));
  ASSERT_EQ(boxes.size(), 2u);
  expect_box(boxes[0], {1, 2, 3, 4, 1, "dog"}, "first object");
  expect_box(boxes[1], {5, 6, 7, 8, 2, "cat"}, "sibling named thing");
}

TEST_F(voc_reader, ElementsWithoutBndboxYieldNothingAndAreNotLookedUp) {
  const std::vector<box> boxes =
      parse(annotation(object("unicorn", "<pose>Left</pose>") + object("dog", bndbox_xml(1, 2, 3, 4))));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].name, "dog");
}

TEST_F(voc_reader, NoObjectMeansNoBoxes) {
  EXPECT_TRUE(parse(annotation("<size><width>3</width></size>")).empty());
  // A self-closed root with no children also parses to zero boxes.
  EXPECT_TRUE(parse("<annotation/>").empty());
}

TEST_F(voc_reader, NamesAreTakenExactlyAndEntitiesResolved) {
  std::vector<box> boxes = parse(annotation(object(" bird", bndbox_xml(1, 1, 2, 2)) +
                                            object("", bndbox_xml(3, 3, 4, 4)) +
                                            object("c&#97;t", bndbox_xml(5, 5, 6, 6))));
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].name, " bird");
  EXPECT_EQ(boxes[0].label, 3);
  EXPECT_EQ(boxes[1].name, "");
  EXPECT_EQ(boxes[1].label, 4);
  EXPECT_EQ(boxes[2].name, "cat");
}

TEST_F(voc_reader, ExternalEntitiesAreNeverFetched) {
  write_text(dir.file("secret.txt"), "dog");
  const std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE annotation [<!ENTITY ext SYSTEM \"file://" +
                          dir.file("secret.txt") + "\">]>\n" + annotation(object("&ext;", bndbox_xml(1, 1, 2, 2)));
  write_text(dir.file("ext.xml"), xml);
  // Had the entity been resolved, the name would be "dog", a known class.
  const std::string message = error_of(dir.file("ext.xml"));
  // The reference stays the literal text &ext;, which is no class, so the lookup error proves the
  // file was not read.
  EXPECT_NE(message.find("label name &ext; error!"), std::string::npos) << message;
}

TEST_F(voc_reader, EveryProblemIsAnErrorNamingTheFile) {
  write_text(dir.file("empty.xml"), "");
  write_text(dir.file("comment.xml"), "<!-- nothing here -->\n");
  struct {
    const char* file;
    // The problems are matched as substrings because parse errors carry parser details after the
    // colon.
    std::string xml;  // written unless empty (those files are prepared above or absent)
    const char* problem;
  } cases[] = {
      {"absent.xml", "", "annotation file missing"},
      {"empty.xml", "", "annotation cannot be parsed: "},
      {"broken.xml", "<annotation><object></annotation>", "annotation cannot be parsed: "},
      {"comment.xml", "", "annotation has no root element"},
      {"no_xmax.xml", annotation(object("dog", "<bndbox><xmin>1</xmin><ymin>2</ymin><ymax>4</ymax></bndbox>")),
       "\"bndbox\" has no \"xmax\""},
      {"no_text.xml",
       annotation(object("dog", "<bndbox><xmin>1</xmin><ymin/><xmax>3</xmax><ymax>4</ymax></bndbox>")),
       "\"ymin\" has no text"},
      {"no_name.xml", annotation("<object>" + bndbox_xml(1, 2, 3, 4) + "</object>"),
       "element with a \"bndbox\" has no \"name\""},
      {"unknown.xml", annotation(object("dog", bndbox_xml(1, 2, 3, 4)) + object("cow", bndbox_xml(1, 2, 3, 4))),
       "label name cow error!"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.file);
    // absent.xml is never written, while empty.xml and comment.xml were written above; both kinds
    // have an empty xml field.
    if (!c.xml.empty()) write_text(path, c.xml);
    const std::string message = error_of(path);
    // rfind at position 0 succeeds only when the message starts with the path and ": ".
    EXPECT_EQ(message.rfind(path + ": ", 0), 0u) << c.file << ": " << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << c.file << ": " << message;
  }
}

TEST_F(voc_reader, PathsThatAreNotRegularFilesAreRefusedWithoutReading) {
  // Reading a FIFO would block the worker for ever.
  std::filesystem::create_directory(dir.file("folder.xml"));
  // 0600 gives read and write to the owner; the assert stops the test if the FIFO cannot be made.
  ASSERT_EQ(mkfifo(dir.file("fifo.xml").c_str(), 0600), 0);
  for (const char* name : {"folder.xml", "fifo.xml"}) {
    // The message is the full text, so the refusal comes before any attempt to open or parse the
    // path.
    EXPECT_EQ(error_of(dir.file(name)), dir.file(name) + ": annotation path is not a regular file");
  }
}

TEST_F(voc_reader, UnknownClassNamesAreShownEscaped) {
  // A literal carriage return would be read as a line feed (XML line-end rule); a tab stays.
  EXPECT_EQ(error_of_xml(annotation(object("dog\t", bndbox_xml(1, 2, 3, 4)))), "label name dog\\t error!");
  EXPECT_EQ(error_of_xml(annotation(object("do&#13;g", bndbox_xml(1, 2, 3, 4)))), "label name do\\rg error!");
  // A lone byte that is not valid text appears as a lowercase \x escape instead of raw.
  EXPECT_EQ(error_of_xml(annotation(object("d\xC3og", bndbox_xml(1, 2, 3, 4)))), "label name d\\xc3og error!");
}

TEST_F(voc_reader, CoordinateErrorsNameTheLine) {
  const std::string path = dir.file("lines.xml");
  write_text(path, "<annotation>\n<object>\n<name>dog</name>\n<bndbox>\n</bndbox>\n</object>\n</annotation>\n");
  EXPECT_EQ(error_of(path), path + ": line 4: \"bndbox\" has no \"xmin\"");
}

}  // namespace
