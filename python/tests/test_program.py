"""Finding the programs: the packed ones per platform, another platform's error, the caller's own."""

import pytest

import harkwire
from harkwire import HarkwireProgramError
from harkwire._program import platform_key, program_path

ROOT = "/x/site-packages/harkwire"


@pytest.mark.parametrize("key,name,path", [
    ("linux-x64", "harkwire", f"{ROOT}/bin/linux-x64/harkwire"),
    ("linux-x64", "harkwire-list", f"{ROOT}/bin/linux-x64/harkwire-list"),
    ("win32-x64", "harkwire", f"{ROOT}/bin/win32-x64/harkwire.exe"),
    ("win32-x64", "harkwire-list", f"{ROOT}/bin/win32-x64/harkwire-list.exe"),
    ("linux-x64", "harkwire-app", f"{ROOT}/bin/linux-x64/harkwire-app"),
    ("win32-x64", "harkwire-app", f"{ROOT}/bin/win32-x64/harkwire-app.exe"),
])
def test_the_packed_program_of_each_supported_platform(key, name, path):
    assert program_path(name, key=key, root=ROOT) == path


@pytest.mark.parametrize("system,machine,key", [
    ("linux", "x86_64", "linux-x64"), ("win32", "AMD64", "win32-x64"), ("darwin", "arm64", "darwin-arm64"),
    ("linux", "aarch64", "linux-arm64"), ("darwin", "x86_64", "darwin-x64"), ("freebsd13", "amd64", "freebsd13-x64"),
])
def test_platform_keys_name_the_system_and_architecture_as_node_does(system, machine, key):
    assert platform_key(system, machine) == key


@pytest.mark.parametrize("key", ["darwin-arm64", "linux-arm64", "win32-ia32"])
def test_another_platform_gets_an_error_that_names_it(key):
    with pytest.raises(HarkwireProgramError) as caught:
        program_path("harkwire", key=key)
    assert caught.value.platform == key and key in str(caught.value)


def test_another_platform_fails_at_capture_and_list_too(monkeypatch):
    monkeypatch.setattr("harkwire._program.platform_key", lambda: "darwin-arm64")
    for call in (lambda: harkwire.capture(1234), lambda: harkwire.list()):
        with pytest.raises(HarkwireProgramError, match="darwin-arm64"):
            call()


def test_a_program_of_the_callers_own_wins_on_any_platform():
    assert program_path("harkwire", "/usr/local/bin/harkwire", key="darwin-arm64") == "/usr/local/bin/harkwire"
    from pathlib import Path
    assert program_path("harkwire-list", Path("/opt/hl"), key="linux-x64") == "/opt/hl"
    with pytest.raises(TypeError):
        program_path("harkwire", "")
