"""schedule() decides a plain function's calling form from its code object;
only other callables are handed to inspect.signature."""
import functools
import inspect

import quor
from conftest import wait_status


def test_only_callables_other_than_plain_functions_are_inspected(engine, monkeypatch):
    inspected = []
    real = inspect.signature

    def counting(fn, *args, **kwargs):
        inspected.append(fn)
        return real(fn, *args, **kwargs)

    monkeypatch.setattr(inspect, "signature", counting)
    got = []

    def plain(ctx):
        got.append(ctx)

    quor.schedule("plain", fn=plain, after="1s")
    wrapped = functools.partial(plain)
    quor.schedule("partial", fn=wrapped, after="1s")
    assert inspected == [wrapped]
    for name in ("plain", "partial"):
        wait_status(name, lambda s: s["last_status"] == "OK")
    assert sorted(ctx["timer_id"] for ctx in got) == ["partial", "plain"]
    assert inspected == [wrapped]  # nothing more at run time
