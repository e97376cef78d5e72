"""The module's surface: names, enumeration, docstrings, positional-only
arguments, refused constructors, error classes and the type stub."""

import ast
import pydoc
from pathlib import Path

import pytest

import vintrel

pytestmark = pytest.mark.sanitize

MODULE_FUNCTIONS = [
    "start_producer",
    "next_batch_classification",
    "next_batch_detection",
    "args_init",
    "transform_detection_data_to_python",
]
CLASSES = ["LABEL_TYPE", "batch_classification", "batch_detection", "data_class", "batch_data_class"]
# What the loader objects add to the module, after the names above.
LOADER_INTERFACE = ["DEFAULT_MEAN", "DEFAULT_STD", "HEATMAP_DOWNSCALE", "HEATMAP_SIGMA", "STEPS", "PRODUCER_STEPS",
                    "PLANNABLE_STEPS", "CLASSIFICATION", "DataWarning", "Batch", "EpochIterator", "Loader", "presets",
                    "pack"]
LOADER_METHODS = [
    "set_batch_data_multi_thread", "get_batch_size", "get_batch_data", "get_epoch_size",
    "get_out_flag", "set_out_flag", "get_heatmap_", "create_heatmap", "transform_data_type",
    "normalize", "horizonta_flip", "vertical_flip", "rand_flip", "rand_rotate_90",
    "rand_brightness", "rand_blur", "gaussian_blur", "rand_rotate_angle", "center_crop",
    "rand_crop", "rand_scale", "resized", "set_seed", "get_seed",
]


def own_methods(cls):
    return [name for name, value in vars(cls).items()
            if not name.startswith("_") and callable(value)]


def test_module_exposes_exactly_its_names_in_registration_order():
    # Pinned on purpose: the module functions come first and the loader's
    # methods in this order, as the interface they keep has always listed
    # them (help(), dir() of the class and the stub show this order), and no
    # name is added or lost by accident.
    public = [name for name in vars(vintrel) if not name.startswith("_")]
    expected = MODULE_FUNCTIONS + CLASSES + ["CLASSICATION", "DETECTION", "DataError"] + LOADER_INTERFACE
    assert sorted(public) == sorted(expected)
    assert public[: len(MODULE_FUNCTIONS)] == MODULE_FUNCTIONS
    assert own_methods(vintrel.batch_data_class) == LOADER_METHODS


def test_label_type_entries_and_their_module_exports():
    assert vintrel.CLASSICATION == vintrel.LABEL_TYPE.CLASSICATION
    assert vintrel.DETECTION == vintrel.LABEL_TYPE.DETECTION
    assert int(vintrel.CLASSICATION) == 0
    assert int(vintrel.DETECTION) == 1
    assert vintrel.LABEL_TYPE(1) == vintrel.DETECTION
    # The correctly spelled name is an alias of the same entry.
    assert vintrel.CLASSIFICATION is vintrel.CLASSICATION


# Pinned on purpose: these texts are what help() has always shown for the
# module functions, and callers' documentation quotes them.
@pytest.mark.parametrize("name, docstring", [
    ("start_producer", "This is producer"),
    ("next_batch_classification", "This is next_batch_classification"),
    ("next_batch_detection", "This is next_batch_detection"),
    ("transform_detection_data_to_python", "This is transform_detection_data_to_python"),
    ("args_init", None),
])
def test_module_function_docstrings(name, docstring):
    lines = [line for line in getattr(vintrel, name).__doc__.splitlines() if line.strip()]
    assert lines[0].startswith(name + "(")
    assert lines[1:] == ([docstring] if docstring else [])


def test_args_init_signature_takes_fourteen_positional_arguments():
    # Pinned on purpose: the generated signature is the only documentation
    # of args_init's fourteen arguments.
    signature = vintrel.args_init.__doc__.splitlines()[0]
    assert signature.endswith("-> batch_data_class")
    assert [f"arg{i}:" in signature for i in range(15)] == [True] * 14 + [False]
    assert "arg8: LABEL_TYPE" in signature


# Pinned on purpose: the methods carry no text of their own, only the
# signature pybind11 generates.
@pytest.mark.parametrize("method", LOADER_METHODS)
def test_loader_methods_carry_only_their_generated_signature(method):
    doc = getattr(vintrel.batch_data_class, method).__doc__
    lines = [line for line in doc.splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].startswith(method + "(self: vintrel.batch_data_class")


def test_help_of_a_method_shows_its_signature_and_no_text():
    text = pydoc.render_doc(vintrel.batch_data_class.resized, renderer=pydoc.plaintext)
    assert "resized(self: vintrel.batch_data_class) -> None" in text
    body = text.split("resized(self: vintrel.batch_data_class) -> None", 1)[1]
    assert body.strip() == ""
    assert not hasattr(vintrel.batch_data_class, "resize_to_out")


def test_classes_have_no_docstrings():
    for name in CLASSES[1:]:
        assert getattr(vintrel, name).__doc__ in (None, "")


def good_args(data):
    return data.loader_args(16)


ARG_NAMES = ["batch_size", "out_h", "out_w", "image_dir", "label_dir", "file_name", "label_name",
             "image_type", "label_type", "label_postfix", "heatmap", "shuffle", "thread_num", "out_flag"]


# Every call gives all its arguments, some or all by keyword: each would
# succeed if keywords were accepted, so only their refusal raises TypeError.
@pytest.mark.parametrize("call", [
    lambda data: vintrel.args_init(*good_args(data)[:-1], out_flag=False),
    lambda data: vintrel.args_init(**dict(zip(ARG_NAMES, good_args(data)))),
    lambda data: vintrel.args_init(**{f"arg{i}": value for i, value in enumerate(good_args(data))}),
    lambda data: vintrel.start_producer(batch_data=data.loader(16)),
    lambda data: data.loader(16).set_out_flag(out_flag=True),
    lambda data: data.loader(16).center_crop(crop_label_threshold=0.5),
    lambda data: vintrel.batch_data_class(batch_size=4, out_h=8, out_w=8, out_flag=False),
    lambda data: vintrel.transform_detection_data_to_python(data=[]),
])
def test_keyword_arguments_are_refused(detection_data, call):
    with pytest.raises(TypeError):
        call(detection_data)
    # The same arguments given by position are accepted.
    assert vintrel.args_init(*good_args(detection_data)).get_batch_size() == 16


@pytest.mark.parametrize("name", ["batch_detection", "batch_classification", "data_class"])
def test_records_cannot_be_constructed_from_python(name):
    with pytest.raises(TypeError):
        getattr(vintrel, name)()


def test_arguments_of_the_wrong_type_are_refused(detection_data):
    with pytest.raises(TypeError):
        vintrel.args_init(*good_args(detection_data)[:-1])
    with pytest.raises(TypeError):
        vintrel.start_producer("not a loader")
    with pytest.raises(TypeError):
        vintrel.transform_detection_data_to_python([1, 2])


def test_data_error_is_a_runtime_error():
    assert issubclass(vintrel.DataError, RuntimeError)
    assert vintrel.DataError.__module__ == "vintrel"


def test_seed_round_trip_on_a_loader():
    loader = vintrel.batch_data_class(2, 8, 8, False)
    loader.set_seed(2**64 - 1)
    assert loader.get_seed() == 2**64 - 1
    with pytest.raises(TypeError):
        loader.set_seed(-1)


# ---- the type stub --------------------------------------------------------

def stub_paths():
    here = Path(vintrel.__file__).parent
    return [here / "vintrel.pyi", here / "vintrel-stubs" / "__init__.pyi"]


def stub_tree(path):
    return ast.parse(path.read_text(), filename=str(path))


def stub_names(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
    return {name: node for name, node in names.items() if not name.startswith("_")}


@pytest.mark.parametrize("path", stub_paths(), ids=lambda p: p.parent.name + "/" + p.name)
def test_installed_stub_describes_every_name_of_the_module(path):
    assert path.exists(), f"{path} is not installed"
    names = stub_names(stub_tree(path))
    public = {name for name in vars(vintrel) if not name.startswith("_")}
    assert set(names) == public

    for class_name in CLASSES:
        members = {node.name for node in names[class_name].body
                   if isinstance(node, ast.FunctionDef) and not node.name.startswith("_")}
        properties = {node.name for node in names[class_name].body
                      if isinstance(node, ast.FunctionDef)
                      and any(getattr(d, "id", None) == "property" for d in node.decorator_list)}
        cls = getattr(vintrel, class_name)
        runtime = {name for name, value in vars(cls).items()
                   if not name.startswith("_") and (callable(value) or isinstance(value, property))}
        if class_name == "LABEL_TYPE":
            runtime = {name for name in runtime if name not in ("CLASSICATION", "DETECTION")}
            assert {"CLASSICATION", "DETECTION"} <= set(stub_names(names[class_name]))
        assert members == runtime, class_name
        if class_name in ("batch_classification", "batch_detection"):
            assert properties == members


def test_stub_functions_take_positional_only_arguments():
    # The module functions and their classes take positional arguments only;
    # the loader objects (Loader and what it hands out), the presets and
    # pack take keywords.
    keyword_classes = {"Loader", "Batch", "EpochIterator", "_Presets"}
    keyword_functions = {"pack"}
    tree = stub_tree(stub_paths()[0])
    nodes = [node for node in tree.body
             if not (isinstance(node, ast.ClassDef) and node.name in keyword_classes)
             and not (isinstance(node, ast.FunctionDef) and node.name in keyword_functions)]
    for node in (n for top in nodes for n in ast.walk(top)):
        if isinstance(node, ast.FunctionDef):
            params = node.args.args + node.args.kwonlyargs
            assert not params or all(p.arg == "self" for p in params), (
                f"{node.name} has arguments that can be given by keyword")


def test_stub_signatures_match_the_runtime_arity():
    names = stub_names(stub_tree(stub_paths()[0]))
    for function in MODULE_FUNCTIONS:
        signature = getattr(vintrel, function).__doc__.splitlines()[0]
        runtime_arity = signature.count(": ")
        stub = names[function]
        assert len(stub.args.posonlyargs) == runtime_arity, function
    loader = names["batch_data_class"]
    for node in loader.body:
        if isinstance(node, ast.FunctionDef) and node.name in LOADER_METHODS:
            signature = getattr(vintrel.batch_data_class, node.name).__doc__.splitlines()[0]
            assert len(node.args.posonlyargs) == signature.count(": "), node.name

