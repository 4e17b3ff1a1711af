"""The wheels as users get them: one per platform with its programs, installed with pip from no index
into new virtual environments, used from programs there (on an interpreter without numpy too), and
their types checked with mypy against a typed program."""

import json
import os
import re
import shutil
import subprocess
import tomllib
import zipfile
from array import array

import pytest

from support.audio_server import AudioServer
from support.builds import HOST_BUILD, PYTHON_OUT, REPO, SHIPPED_BUILD, WINDOWS_BUILD, built
from support.tone import write_tone

HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"


def project_version():
    with open(REPO / "CMakeLists.txt") as f:
        return re.search(r"project\(harkwire VERSION ([0-9.]+)", f.read())[1]


def test_the_package_has_the_projects_version():
    with open(REPO / "python" / "pyproject.toml", "rb") as f:
        pyproject = tomllib.load(f)["project"]["version"]
    import harkwire
    assert pyproject == harkwire.__version__ == project_version()


def other_python():
    """The first python3 on PATH that is not Debian's: the one without Debian's packages."""
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        path = os.path.join(folder, "python3")
        if os.access(path, os.X_OK) and os.path.realpath(path) != os.path.realpath(DEBIAN_PYTHON):
            return path
    return None


@pytest.fixture(scope="module")
def wheels():
    given = os.environ.get("HARKWIRE_PYTHON_WHEELS")
    if not given:
        if not all(built(d, n) for d, n in [(SHIPPED_BUILD, "harkwire"), (SHIPPED_BUILD, "harkwire-list"),
                                            (SHIPPED_BUILD, "harkwire-app"), (WINDOWS_BUILD, "harkwire.exe"),
                                            (WINDOWS_BUILD, "harkwire-list.exe"), (WINDOWS_BUILD, "harkwire-app.exe")]):
            pytest.skip("no wheels given (HARKWIRE_PYTHON_WHEELS) and the builds to pack are absent")
        subprocess.run(["bash", str(REPO / "scripts" / "pack-python.sh")], check=True, stdout=subprocess.DEVNULL)
        given = str(PYTHON_OUT)
    version = project_version()
    found = {tag: os.path.join(given, f"harkwire-{version}-py3-none-{tag}.whl") for tag in ("manylinux_2_31_x86_64", "win_amd64")}
    for path in found.values():
        assert os.path.exists(path), path
    return found


@pytest.mark.parametrize("tag,programs", [
    ("manylinux_2_31_x86_64", ["harkwire/bin/linux-x64/harkwire", "harkwire/bin/linux-x64/harkwire-list",
                               "harkwire/bin/linux-x64/harkwire-app"]),
    ("win_amd64", ["harkwire/bin/win32-x64/harkwire.exe", "harkwire/bin/win32-x64/harkwire-list.exe",
                   "harkwire/bin/win32-x64/harkwire-app.exe"]),
])
def test_each_wheel_holds_its_platforms_programs_and_the_typed_package(wheels, tag, programs):
    with zipfile.ZipFile(wheels[tag]) as wheel:
        names = wheel.namelist()
        for name in programs + ["harkwire/__init__.py", "harkwire/py.typed", "harkwire/_capture.py",
                                "harkwire/_aio.py", "harkwire/_list.py", "harkwire/_program.py", "harkwire/_trail.py",
                                "harkwire/_errors.py", "harkwire/_command.py", "harkwire/_child.py",
                                "harkwire/_callbacks.py"]:
            assert name in names, f"{name} missing from {names}"
        assert sorted(n for n in names if "/bin/" in n) == sorted(programs)
        assert not [n for n in names if "cache" in n or n.startswith("tests/")]
        for name in programs:
            assert (wheel.getinfo(name).external_attr >> 16) & 0o111 == 0o111, f"{name} is not executable"
        meta = wheel.read(f"harkwire-{project_version()}.dist-info/WHEEL").decode()
        metadata = wheel.read(f"harkwire-{project_version()}.dist-info/METADATA").decode()
    assert f"Tag: py3-none-{tag}" in meta and "Root-Is-Purelib: false" in meta
    assert "Requires-Dist: numpy; extra == 'numpy'" in metadata
    assert not [line for line in metadata.splitlines() if line.startswith("Requires-Dist") and "extra ==" not in line]


def test_each_wheel_meets_the_policy_of_its_tag(wheels):
    """The Linux programs within manylinux_2_31 (glibc 2.31, no C++ run time of the system's, only the
    policy's libraries), checked as the CTest set checks the shipped build's."""
    checked = subprocess.run([DEBIAN_PYTHON, str(REPO / "tests" / "shipped" / "check_programs.py"), *wheels.values()],
                             capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    for name in ("harkwire", "harkwire-list", "harkwire-app"):
        assert re.search(rf"manylinux_2_31_x86_64\.whl:harkwire/bin/linux-x64/{name}: newest .*GLIBC_2\.", checked.stdout), \
            checked.stdout


def retagged(wheel, folder, tag, programs=None):
    """A copy of `wheel` tagged `tag` (its name too), its Linux programs replaced by those in `programs`."""
    name = re.sub(r"-py3-none-[^-]+\.whl$", f"-py3-none-{tag}.whl", os.path.basename(wheel))
    copy = os.path.join(folder, name)
    with zipfile.ZipFile(wheel) as source, zipfile.ZipFile(copy, "w") as target:
        for item in source.infolist():
            data = source.read(item)
            if item.filename.endswith(".dist-info/WHEEL"):
                data = re.sub(rb"Tag: py3-none-\S+", f"Tag: py3-none-{tag}".encode(), data)
            elif programs and "/bin/linux-x64/" in item.filename:
                with open(os.path.join(programs, os.path.basename(item.filename)), "rb") as f:
                    data = f.read()
            target.writestr(item, data)
    return copy


@pytest.mark.parametrize("tag,programs,fault", [
    # The tag public indexes refuse.
    ("linux_x86_64", None, r"tagged py3-none-linux_x86_64, wanted one of manylinux_2_31_x86_64"),
    # The policy's tag over programs built the old way (GCC 12 against glibc 2.36).
    ("manylinux_2_31_x86_64", HOST_BUILD, r"harkwire/bin/linux-x64/harkwire: needs glibc 2\.3[2-9]"),
])
def test_the_policy_check_refuses_a_wheel_whose_programs_or_tag_do_not_fit(wheels, tmp_path, tag, programs, fault):
    if programs is not None and not built(programs, "harkwire"):
        pytest.skip(f"no {programs}/harkwire: build the host preset")
    wheel = retagged(wheels["manylinux_2_31_x86_64"], str(tmp_path), tag, programs and str(programs))
    checked = subprocess.run([DEBIAN_PYTHON, str(REPO / "tests" / "shipped" / "check_programs.py"), wheel],
                             capture_output=True, text=True)
    assert checked.returncode == 1, checked.stdout
    assert re.search(fault, checked.stdout), checked.stdout


def venv(python, folder, system_site=False):
    args = [python, "-m", "venv", folder] + (["--system-site-packages"] if system_site else [])
    subprocess.run(args, check=True)
    return os.path.join(folder, "bin", "python")


def pip_install(python, wheel):
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir", "--quiet",
                    "--disable-pip-version-check", wheel], check=True)


@pytest.fixture(scope="module")
def plain_venv(wheels, tmp_path_factory):
    """A venv of the interpreter without Debian's packages (no numpy), the Linux wheel in it."""
    python = other_python()
    if python is None:
        pytest.skip("no python3 on PATH besides Debian's")
    folder = str(tmp_path_factory.mktemp("venv-plain"))
    interpreter = venv(python, folder)
    pip_install(interpreter, wheels["manylinux_2_31_x86_64"])
    return folder, interpreter


def test_a_program_in_a_new_venv_finds_the_packed_programs_and_maps_their_failures(plain_venv, tmp_path):
    folder, interpreter = plain_venv
    # No sound server to reach: the activation fails as on Windows with its audio service stopped.
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path), "XDG_RUNTIME_DIR": str(tmp_path),
           "PULSE_SERVER": "unix:/nonexistent/harkwire-no-pulse"}
    out = json.loads(subprocess.run([interpreter, os.path.join(HERE, "fixtures", "consumer.py")], env=env, cwd=tmp_path,
                                    capture_output=True, text=True, timeout=60, check=True).stdout)
    assert re.fullmatch(re.escape(folder) + r"/lib/python3\.\d+/site-packages/harkwire/bin/linux-x64/harkwire-app",
                        out["program"]), out["program"]
    assert out["executable"] is True
    assert out["capture"] == {"type": "HarkwireError", "call": "GetActivateResult", "code": 0x88890010, "status": 1}
    assert out["name"] == {"type": "HarkwireError", "call": "EnumAudioEndpoints", "code": 0x88890010, "status": 1}
    assert out["list"] == {"type": "HarkwireError", "call": "EnumAudioEndpoints", "code": 0x88890010, "status": 1}
    assert "needs numpy" in out["blocks"]


@pytest.mark.skipif(AudioServer.missing("pulseaudio"), reason="PulseAudio is not installed")
def test_the_readme_example_records_a_player_through_the_wheel_on_the_interpreter_without_numpy(plain_venv, tmp_path):
    _, interpreter = plain_venv
    server = AudioServer("pulseaudio")
    try:
        server.start()
        write_tone(os.path.join(server.dir, "a.raw"), 440, 60)
        player = server.play(os.path.join(server.dir, "a.raw"))
        server.step("the player playing", lambda: len(server.sink_inputs()) == 1 or "no stream yet")
        out = tmp_path / "app.f32"
        run = subprocess.run([interpreter, os.path.join(HERE, "fixtures", "record.py"), str(player.pid), "2", str(out)],
                             env=server.env, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == ["Format(sample_rate=48000, channels=2, bits_per_sample=32)", "status 0"]
        samples = array("f", out.read_bytes())
        seconds = len(samples) / 2 / 48000
        peak = max(map(abs, samples))
        print(f"recorded {seconds:.3f} s, peak {peak:.4f}")
        assert len(out.read_bytes()) % 8 == 0
        assert 1.9 < seconds < 4  # the wall clock's two seconds and what the stop flushed
        assert 0.25 < peak < 0.31
    finally:
        server.stop()


@pytest.fixture(scope="module")
def typed_venv(wheels, tmp_path_factory):
    """A venv of Debian's interpreter that sees its numpy and mypy, the Linux wheel in it."""
    if shutil.which("mypy") is None and subprocess.run([DEBIAN_PYTHON, "-c", "import mypy"]).returncode != 0:
        pytest.skip("mypy is not installed (Debian's mypy)")
    folder = str(tmp_path_factory.mktemp("venv-typed"))
    interpreter = venv(DEBIAN_PYTHON, folder, system_site=True)
    pip_install(interpreter, wheels["manylinux_2_31_x86_64"])
    return interpreter


def mypy(interpreter, program, folder):
    return subprocess.run([DEBIAN_PYTHON, "-m", "mypy", "--strict", "--no-incremental", "--python-executable",
                           interpreter, program], cwd=folder, capture_output=True, text=True, timeout=300)


def test_mypy_strict_passes_on_a_typed_program_against_the_installed_package(typed_venv, tmp_path):
    run = mypy(typed_venv, os.path.join(HERE, "fixtures", "typed_consumer.py"), tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_refuses_a_program_that_misuses_the_package(typed_venv, tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text("import harkwire\n"
                   "harkwire.capture(1234, 'everything')\n"
                   "status: str = harkwire.capture(1).stop()\n"
                   "pid: str = harkwire.list()[0].pid\n"
                   "harkwire.share(1234, mode='include')\n")
    run = mypy(typed_venv, str(bad), tmp_path)
    assert run.returncode == 1
    for line in (2, 3, 4, 5):
        assert re.search(rf"bad\.py:{line}: error", run.stdout), run.stdout
