"""The port claim's lock file lives in the temporary folder, which other
users share: a link planted at its name is refused, never followed."""

import errno
import os

import pytest

import korvantis
from stand_ins import Console, Events

PORT = "9417"


@pytest.mark.skipif(not hasattr(os, "O_NOFOLLOW"), reason="no O_NOFOLLOW on this system")
def test_a_link_planted_at_the_lock_file_is_not_followed(tmp_path, monkeypatch,
                                                         temporary_folder):
    victim = tmp_path / "victim"
    lock = temporary_folder / f"korvantis-port-{PORT}.lock"
    lock.symlink_to(victim)
    attached = []
    monkeypatch.setattr(korvantis, "init", lambda *args: attached.append(args))
    monkeypatch.setattr(korvantis, "print", Console(Events()), raising=False)
    monkeypatch.delenv("KORVANTIS_DRY_RUN", raising=False)

    try:
        with pytest.raises(OSError) as refused:
            korvantis.start(2, "", "", None, None, str(tmp_path / "r.xlsx"), 0, "", "chromedriver",
                            PORT)
    finally:
        lock.unlink()

    assert refused.value.errno == errno.ELOOP
    # Nothing was created through the link, and the browser was never touched.
    assert not victim.exists() and attached == []
