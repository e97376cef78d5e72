"""loader.set_augment(): the augment keyword's values, checked at once as the
constructor checks them, in effect from the next iter(); the chain travels
in state_dict() and load_state_dict() adopts it."""

import pytest

import vintrel
from conftest import epoch_digests, loader_source, open_loader, run_loader_script

CHAINS = [
    pytest.param(False, id="none"),
    pytest.param(True, id="producer"),
    pytest.param(["random_horizontal_flip", ("random_blur", 5), ("random_crop", 0.3)], id="steps"),
    pytest.param([("random_resized_crop", {"scale": (0.3, 1.0)}), ("color_jitter", {"brightness": 0.4}),
                  ("random_hsv", {"h": 0.1})], id="fast-only"),
]


def digests_of_epoch(loader, epoch, skip=0):
    loader.set_epoch(epoch)
    return epoch_digests(iter(loader))[skip:]


@pytest.mark.parametrize("chain", CHAINS)
def test_the_next_epoch_runs_the_new_chain_the_running_one_keeps_its_own(detection_data, chain):
    with open_loader(detection_data, augment=[("random_blur", 3)]) as made_with:
        epoch0 = digests_of_epoch(made_with, 0)
    with open_loader(detection_data, augment=chain) as reference:
        epoch1 = digests_of_epoch(reference, 1)
    with open_loader(detection_data, augment=[("random_blur", 3)]) as loader:
        running = iter(loader)
        first = next(running)
        loader.set_augment(chain)
        rest = epoch_digests(running)
        assert [d for _, d in rest] == [d for _, d in epoch0[1:]]
        assert epoch_digests(iter(loader)) == epoch1
    assert epoch0[0][0] == list(first.names)


def constructor_error(data, augment, **options):
    try:
        open_loader(data, augment=augment, **options).close()
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError(f"the constructor took augment={augment!r}")


@pytest.mark.parametrize("augment, options", [
    ("random_blur", {}),
    (3, {}),
    ([None], {}),
    (["random_twirl"], {}),
    ([("random_blur", 0)], {}),
    ([("random_blur", "big")], {}),
    ([("color_jitter", {"glow": 1})], {}),
    ([("random_hsv", {"h": "x"})], {}),
    ([("random_hsv", {"h": -1})], {}),
    ([("random_resized_crop", {"scale": (0.5, 2.0)})], {}),
    (["random_resized_crop"], {"exact": True}),
    ([("color_jitter", {"hue": 0.1})], {"exact": True}),
])
def test_set_augment_refuses_what_the_constructor_refuses_and_keeps_its_chain(detection_data, augment, options):
    kind, message = constructor_error(detection_data, augment, **options)
    with open_loader(detection_data, augment=["random_flip"], **options) as loader:
        before = loader.state_dict()["config"]["augment"]
        with pytest.raises(kind) as raised:
            loader.set_augment(augment)
        assert str(raised.value) == message
        assert loader.state_dict()["config"]["augment"] == before == "random_flip(0)"


def test_set_augment_takes_one_argument_named_augment(detection_data):
    with open_loader(detection_data) as loader:
        loader.set_augment(augment=False)
        assert loader.state_dict()["config"]["augment"] == ""
        with pytest.raises(TypeError):
            loader.set_augment()


def test_a_state_carries_the_chain_and_a_restoring_loader_adopts_it(detection_data):
    chain = [("random_resized_crop", {"scale": (0.25, 1.0)}), "random_horizontal_flip",
             ("color_jitter", {"contrast": 0.3})]
    with open_loader(detection_data, augment=False) as saving:
        saving.set_augment(chain)
        state = saving.state_dict()
        assert state["config"]["augment"].startswith("random_resized_crop(scale=0.25:1,")
        expected = epoch_digests(iter(saving))
    # Another chain, the producer's: the state's replaces it.
    with open_loader(detection_data, augment=True) as restoring:
        restoring.load_state_dict(state)
        assert restoring.state_dict()["config"] == state["config"]
        assert epoch_digests(iter(restoring)) == expected


def test_a_state_saved_mid_epoch_goes_on_with_that_epochs_chain(detection_data):
    with open_loader(detection_data, augment=["random_brightness"]) as saving:
        running = iter(saving)
        next(running)
        saving.set_augment(False)  # meant for the next epoch
        state = saving.state_dict()
        assert state["config"]["augment"] == "random_brightness(0)"
        rest = epoch_digests(running)
        assert saving.state_dict()["config"]["augment"] == ""
    with open_loader(detection_data, augment=False) as restoring:
        restoring.load_state_dict(state)
        assert epoch_digests(iter(restoring)) == rest


def test_a_state_of_other_settings_is_refused_and_its_chain_not_taken(detection_data):
    with open_loader(detection_data, augment=["random_flip"], batch_size=5) as saving:
        state = saving.state_dict()
    with open_loader(detection_data, augment=False) as loader:
        with pytest.raises(ValueError, match="batch_size: the state has 5, this loader 4") as raised:
            loader.load_state_dict(state)
        assert "augment" not in str(raised.value)
        assert loader.state_dict()["config"]["augment"] == ""


@pytest.mark.parametrize("chain, exact, message", [
    ("random_blur(7", False, "the state's config[\"augment\"]: the chain \"random_blur(7\" cannot be read"),
    ("random_twirl(0)", False, "unknown augmentation step \"random_twirl\""),
    ("random_blur(7.0)", False, "does not read back as random_blur(7)"),
    ("random_resized_crop(scale=0.080000000000000002:1,ratio=0.75:1.3333333333333333)", True,
     "step random_resized_crop runs only in the fast chain"),
])
def test_a_chain_the_loader_cannot_run_is_refused_before_anything_changes(detection_data, chain, exact, message):
    with open_loader(detection_data, augment=False, exact=exact) as loader:
        state = loader.state_dict()
        state["config"]["augment"] = chain
        state["seed"] = 12345
        with pytest.raises(ValueError) as raised:
            loader.load_state_dict(state)
        assert message in str(raised.value)
        assert loader.seed == 5 and loader.state_dict()["config"]["augment"] == ""


def test_a_state_without_a_chain_is_refused_naming_it(detection_data):
    with open_loader(detection_data) as loader:
        state = loader.state_dict()
        del state["config"]["augment"]
        with pytest.raises(ValueError, match=r"augment: the state has \(missing\)"):
            loader.load_state_dict(state)


def test_set_augment_beside_epochs_on_other_threads_neither_crashes_nor_mixes_chains(detection_data):
    # One thread sets chains in a loop while two others iterate (each
    # starting epochs and taking batches) and a third saves states. A batch
    # of the chain set last must afterwards be the reference's.
    source = f"""
    import threading, vintrel
    loader = {loader_source(detection_data, augment=False)}
    chains = [False, True, ["random_horizontal_flip", ("random_blur", 5)],
              [("color_jitter", {{"brightness": 0.4}})], ["random_twirl"]]
    stop = threading.Event()
    errors = []

    def setter():
        i = 0
        while not stop.is_set():
            try:
                loader.set_augment(chains[i % len(chains)])
            except ValueError:
                pass  # the unknown step: refused, the chain unchanged
            i += 1

    def iterate():
        for _ in range(15):
            try:
                for _ in iter(loader):
                    pass
            except RuntimeError as error:  # another thread's iter() ended this epoch
                if "on another thread" not in str(error):
                    errors.append(repr(error))

    def save():
        while not stop.is_set():
            loader.state_dict()

    workers = [threading.Thread(target=iterate) for _ in range(2)]
    others = [threading.Thread(target=setter), threading.Thread(target=save)]
    for t in workers + others:
        t.start()
    for t in workers:
        t.join()
    stop.set()
    for t in others:
        t.join()
    loader.set_augment(["random_horizontal_flip", ("random_blur", 5)])
    loader.set_epoch(3)
    got = epoch_digests(iter(loader))
    reference = {loader_source(detection_data, augment=["random_horizontal_flip", ("random_blur", 5)])}
    reference.set_epoch(3)
    print("result", json.dumps({{"errors": errors, "same": got == epoch_digests(iter(reference))}}))
    """
    result = run_loader_script(source, timeout=240)
    assert result.returncode == 0, result.stderr
    line = next(l for l in result.stdout.splitlines() if l.startswith("result "))
    assert line == 'result {"errors": [], "same": true}', result.stdout + result.stderr
