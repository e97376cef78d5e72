#pragma once

#include <string>

// The kind of label a dataset carries. Stored as an int; Python names the
// first enumerator "CLASSICATION".
enum LABEL_TYPE {
  CLASSIFICATION = 0,  // one class index per image, from the list file
  DETECTION = 1,       // boxes per image, from a VOC XML file
};

// One labelled object rectangle in pixels of the sample's current image.
// No invariant is enforced: xmin may exceed xmax and the box may leave the
// image; only the crops clip boxes.
struct box {
  int xmin = 0;
  int ymin = 0;
  int xmax = 0;
  int ymax = 0;
  int label = 0;     // class index from the loader's class map, from 1
  std::string name;  // class name exactly as the annotation file wrote it
};
