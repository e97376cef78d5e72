#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset/coco.h"
#include "dataset/voc.h"
#include "pipeline/loader_settings.h"
#include "pipeline/sample_chain.h"

// The keywords of the loader objects, in one table: each one's name, the
// constructors that take it, how a front end converts its value, how the
// value is checked and applied, how it is written, and a one-line doc. The
// defaults are the ones default_loader_arguments() holds (each written once:
// see there); a keyword's default text is that value written as Python
// writes it. The Python
// bindings, the type stub and the README's keyword table follow the table.

namespace vintrel {

// The constructors of a loader object, as bits of loader_keyword::constructors.
enum loader_constructor : unsigned {
  voc_constructor = 1,      // Loader(list_file, class_file, image_dir, label_dir)
  coco_constructor = 2,     // Loader.coco
  yolo_constructor = 4,     // Loader.yolo
  folders_constructor = 8,  // Loader.folders
  shards_constructor = 16,  // Loader.shards
};
constexpr unsigned every_constructor =
    voc_constructor | coco_constructor | yolo_constructor | folders_constructor | shards_constructor;

// What a front end converts a keyword's value into (the member of
// keyword_value it fills).
enum class keyword_kind {
  label_type,        // integer: a LABEL_TYPE value
  text,              // text
  integer,           // integer, within int
  optional_integer,  // is_none, or integer
  flag,              // flag
  size,              // pair: (height, width)
  seed,              // is_none, or seed
  steps,             // steps (True: producer_steps(), False: none)
  numbers,           // numbers: three values (B, G, R)
  dtype,             // text: a NumPy element type's name (a front end takes its own dtype objects too)
  real,              // real: a number
  levels,            // reals: one number, or a sequence of them as given (pad_value judges the count)
  explicit_flag,     // flag; a named parameter of its constructor, not a keyword argument
  optional_text,     // is_none, or text
};

// A keyword's value as a front end converted it.
struct keyword_value {
  bool is_none = false;
  bool flag = false;
  long long integer = 0;
  std::uint64_t seed = 0;
  std::string text;
  std::array<int, 2> pair{};
  std::array<float, 3> numbers{};
  double real = 0;
  std::vector<double> reals;
  std::vector<chain_step> steps;
};

// Everything the keywords of a loader object configure.
struct loader_arguments {
  LABEL_TYPE label_type = DETECTION;
  voc_paths voc;  // image_type and label_postfix; the paths are arguments
  coco_options coco;
  // settings.seed_given false: settle_loader_arguments draws one. A given
  // mean and std are in the order of settings.channels until
  // settle_loader_arguments puts them in the chain's B, G, R order.
  loader_settings settings;
  // Whether mean or std was given, whatever its value (a uint8 batch is
  // not normalised, so settle_loader_arguments refuses either with it).
  bool mean_given = false;
  bool std_given = false;
};

struct loader_keyword {
  const char* name;
  keyword_kind kind;
  unsigned constructors;  // loader_constructor bits
  const char* doc;        // one line
  // Checks `value` and stores it; throws std::invalid_argument naming the
  // value for one no loader can take.
  void (*apply)(loader_arguments& arguments, const keyword_value& value);
  // The keyword's value in `arguments`, as Python writes it ("16",
  // "(640, 640)", "'raise'", "None", "vintrel.DEFAULT_MEAN").
  std::string (*show)(const loader_arguments& arguments);
};

// Every keyword, in the order of Loader's signature (the VOC-only ones
// first, Loader.coco's named parameters last).
const std::vector<loader_keyword>& loader_keywords();

// The arguments of a loader object given no keyword: the defaults. Those
// of a default-made loader_arguments (its members' initialisers), except
// where a loader object differs from a C++ caller's plain settings: size
// (640, 640), exact=False and augment=True (a default-made chain_settings
// is the module functions' exact chain without steps or size), seed=None
// (drawn by settle_loader_arguments).
loader_arguments default_loader_arguments();

// The keyword's default, as Python writes it.
std::string default_text(const loader_keyword& keyword);

// Finishes arguments after every keyword was applied: throws
// std::invalid_argument for a sharded loader without a seed (each rank
// would draw its own order, and the shares would overlap), for mean or std
// given with dtype uint8, for settings check_settings refuses and for
// batches that would take more memory than check_batch_memory allows; puts
// a given mean and std in B, G, R order; draws a seed from the OS when none
// was given.
void settle_loader_arguments(loader_arguments& arguments);

}  // namespace vintrel
