#pragma once

#include <string>

// The kind of label a dataset carries. Stored as an int (the fixed
// underlying type makes every int a value of the type, so a stray value can
// be checked and refused rather than being undefined); Python names the
// first enumerator "CLASSICATION".
enum LABEL_TYPE : int {
  CLASSIFICATION = 0,  // one class index per image, from the list file
  DETECTION = 1,       // boxes per image, from a VOC XML file
};

// The range of every coordinate an operation computes: operations that move
// or scale boxes work in 64-bit integers or double and clamp what they store
// to -box_coordinate_limit .. box_coordinate_limit (2^30). That is far beyond
// any image side OpenCV decodes (2^20) or any output size (2^15), so the
// clamp never changes a box of a real image, and every box of any int
// coordinates gives defined results.
namespace vintrel {
constexpr int box_coordinate_limit = 1 << 30;
}  // namespace vintrel

// One labelled object rectangle in pixels of the sample's current image.
// No invariant is enforced: xmin may exceed xmax and the box may leave the
// image; only the crops clip boxes (and drop those with no area left). The
// loader's VOC reader refuses boxes whose xmin exceeds xmax or ymin ymax.
struct box {
  int xmin = 0;
  int ymin = 0;
  int xmax = 0;
  int ymax = 0;
  int label = 0;     // class index from the loader's class map, from 1
  std::string name;  // class name exactly as the annotation file wrote it
};
