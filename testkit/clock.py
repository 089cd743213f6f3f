"""One stand-in for the ``datetime`` module, for every test and benchmark
that runs korvantis on a clock of its own: korvantis, and the timer package
``schedule`` bound to the same stand-in, read the time from it."""

import datetime
import types
from collections import deque


def stand_in_datetime(*moments, on_now=None):
    """Stands in for the ``datetime`` module: every name of the module, with
    ``datetime.now()`` giving ``moments`` in turn and the last one for ever
    after, after calling ``on_now`` (if given). A moment may be a function,
    called for each ``now()``: a clock that moves. ``datetime`` stays a
    subclass of the real class, so that the timer package ``schedule``, bound
    to the same stand-in, computes with real moments."""
    remaining = deque(moments)

    def moment():
        if on_now is not None:
            on_now()
        current = remaining.popleft() if len(remaining) > 1 else remaining[0]
        return current() if callable(current) else current

    class Now(datetime.datetime):
        @classmethod
        def now(cls, tz=None):
            return moment()

    module = types.SimpleNamespace(**{name: getattr(datetime, name)
                                      for name in dir(datetime) if not name.startswith("_")})
    module.datetime = Now
    return module
