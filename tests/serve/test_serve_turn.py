"""Calling the handler and streaming what it answers."""
import pytest

from kestrin import serve


def test_handler_gets_prompt_and_the_history_itself():
    seen = []
    history = [{"role": "user", "content": "before"}]
    result = serve._call_handler(lambda p, h: seen.append((p, h)) or "ok", "hi", history)
    assert result == "ok"
    assert seen == [("hi", history)] and seen[0][1] is history


def test_one_parameter_handler_is_retried_with_the_prompt():
    calls = []

    def handler(prompt):
        calls.append(prompt)
        return prompt.upper()

    assert serve._call_handler(handler, "hi", []) == "HI"
    assert calls == ["hi"]


def test_type_error_inside_handler_is_retried_and_the_second_error_reported():
    calls = []

    def handler(prompt, history):
        calls.append(prompt)
        raise TypeError("bad inside")

    with pytest.raises(TypeError, match="missing 1 required positional argument") as err:
        serve._call_handler(handler, "hi", [])
    assert calls == ["hi"]
    first = err.value.__context__
    assert isinstance(first, TypeError) and str(first) == "bad inside"
    assert first.__traceback__ is not None


def test_other_errors_are_not_retried():
    calls = []

    def handler(*args):
        calls.append(args)
        raise ValueError("no")

    with pytest.raises(ValueError, match="no"):
        serve._call_handler(handler, "hi", [])
    assert len(calls) == 1


class Text(str):
    pass


@pytest.mark.parametrize(
    "prompt, history, message",
    [
        (5, [], "Argument 'prompt' has incorrect type (expected str, got int)"),
        (Text("x"), [], "Argument 'prompt' has incorrect type (expected str, got Text)"),
        ("x", (), "Argument 'history' has incorrect type (expected list, got tuple)"),
        ("x", None, "Argument 'history' has incorrect type (expected list, got NoneType)"),
    ],
)
def test_call_handler_argument_errors(prompt, history, message):
    calls = []
    with pytest.raises(TypeError) as err:
        serve._call_handler(lambda *a: calls.append(a), prompt, history)
    assert str(err.value) == message
    assert calls == []


@pytest.mark.parametrize(
    "response, pieces",
    [
        ("abc", ["abc"]),
        ("", [""]),
        (["a", 1, None], ["a", "1", "None"]),
        ((x for x in ("p", "q")), ["p", "q"]),
        ({"k": 1, "j": 2}, ["k", "j"]),
        (b"ab", ["97", "98"]),
        (None, ["None"]),
        (4.5, ["4.5"]),
    ],
)
def test_iter_response(response, pieces):
    assert list(serve._iter_response(response)) == pieces


def test_text_subclass_pieces_pass_unchanged():
    text = Text("x")
    assert [type(p) for p in serve._iter_response(text)] == [Text]
    assert [type(p) for p in serve._iter_response([text])] == [Text]


def test_pieces_are_pulled_one_at_a_time():
    produced = []

    def gen():
        for piece in ("a", "b"):
            produced.append(piece)
            yield piece

    stream = serve._iter_response(gen())
    assert produced == []
    assert next(stream) == "a" and produced == ["a"]
    assert next(stream) == "b" and produced == ["a", "b"]
    with pytest.raises(StopIteration):
        next(stream)


def test_stream_stays_ended_after_a_failure():
    def gen():
        yield "a"
        raise ValueError("broken")

    stream = serve._iter_response(gen())
    assert next(stream) == "a"
    with pytest.raises(ValueError, match="broken"):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)
