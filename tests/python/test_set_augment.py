"""loader.set_augment(): the augment keyword's values, checked at once as the
constructor checks them, in effect from the next iter(); the chain travels
in state_dict() and load_state_dict() adopts it."""

import json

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


RUNNING = [("random_blur", 3)]
PENDING = ["random_horizontal_flip", ("random_crop", 0.3)]
LATER = [("color_jitter", {"brightness": 0.4})]


def reference_epochs(data, chain, epochs=(0, 1)):
    with open_loader(data, augment=chain) as loader:
        return [digests_of_epoch(loader, epoch) for epoch in epochs]


def saved_mid_epoch(data):
    """(the batches of epochs 0 and 1 of an uninterrupted run whose chain
    set_augment changed during epoch 0, the state saved after that call
    and two batches, through JSON)."""
    with open_loader(data, augment=RUNNING) as loader:
        running = iter(loader)
        first = epoch_digests([next(running), next(running)])
        loader.set_augment(PENDING)
        state = json.loads(json.dumps(loader.state_dict()))
        epoch0 = first + epoch_digests(running)
        epoch1 = epoch_digests(iter(loader))
    return (epoch0, epoch1), state


def test_a_state_saved_mid_epoch_carries_the_chain_set_for_the_next_epoch(detection_data):
    (epoch0, epoch1), state = saved_mid_epoch(detection_data)
    assert epoch1 == reference_epochs(detection_data, PENDING)[1]
    # A loader made as the first one was (the constructor's chain) resumes
    # both: the rest of epoch 0 with its chain, epoch 1 with the new one.
    with open_loader(detection_data, augment=RUNNING) as restoring:
        restoring.load_state_dict(state)
        restored_config = restoring.state_dict()["config"]
        assert (epoch_digests(iter(restoring)), epoch_digests(iter(restoring))) == (epoch0[2:], epoch1)
    assert (state["config"]["augment"], state["config"]["augment_after"]) == \
        ("random_blur(3)", "random_horizontal_flip(0),random_crop(0.29999999999999999)")
    assert restored_config == state["config"]


def test_set_augment_after_a_restore_overrides_both_saved_chains(detection_data):
    _, state = saved_mid_epoch(detection_data)
    later0, later1 = reference_epochs(detection_data, LATER)
    with open_loader(detection_data, augment=RUNNING) as restoring:
        restoring.load_state_dict(state)
        restoring.set_augment(LATER)
        config = restoring.state_dict()["config"]
        assert (epoch_digests(iter(restoring)), epoch_digests(iter(restoring))) == (later0[2:], later1)
    assert config["augment"] == config["augment_after"] == \
        "color_jitter(brightness=0.40000000000000002,contrast=0,saturation=0,hue=0)"


def test_a_state_without_the_later_chain_goes_on_with_its_chain(detection_data):
    # As states were written before the later chain was saved: one chain,
    # which the epochs after the saved one keep.
    (epoch0, _), state = saved_mid_epoch(detection_data)
    state["config"].pop("augment_after", None)
    with open_loader(detection_data, augment=PENDING) as restoring:
        restoring.load_state_dict(state)
        assert epoch_digests(iter(restoring)) == epoch0[2:]
        assert epoch_digests(iter(restoring)) == reference_epochs(detection_data, RUNNING)[1]
        assert restoring.state_dict()["config"]["augment_after"] == "random_blur(3)"


@pytest.mark.parametrize("chain, message", [
    ("random_blur(7", "the state's config[\"augment_after\"]: the chain \"random_blur(7\" cannot be read"),
    ("random_resized_crop(scale=0.080000000000000002:1,ratio=0.75:1.3333333333333333)",
     "the state's config[\"augment_after\"]: step random_resized_crop runs only in the fast chain"),
    (3, "the state's config[\"augment_after\"] must be a str, not int"),
])
def test_a_later_chain_the_loader_cannot_run_is_refused_before_anything_changes(detection_data, chain, message):
    with open_loader(detection_data, augment=False, exact=True) as loader:
        state = loader.state_dict()
        state["config"]["augment_after"] = chain
        state["seed"] = 12345
        with pytest.raises((ValueError, TypeError)) as raised:
            loader.load_state_dict(state)
        assert message in str(raised.value)
        assert loader.seed == 5 and loader.state_dict()["config"]["augment_after"] == ""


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
