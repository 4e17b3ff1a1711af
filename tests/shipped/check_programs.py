#!/usr/bin/python3
"""Checks that Linux programs run on every x86-64 system with glibc 2.31 or later, as the shipped
ones must: the newest GLIBC symbol version each needs is 2.31 or older, it needs no version of a
C++ run time (GLIBCXX, CXXABI: libstdc++ is linked in) and links only libraries of the manylinux
list. Each argument is a program, or a package to look into: a tarball (.tar.gz, .tgz: every ELF
file in it) or a wheel (.whl: its tag must be manylinux_2_31_x86_64 or win_amd64, and its Linux
programs must meet the tag's policy). Prints each program's newest versions and libraries, and one
line for each fault naming the program and the symbol; exits 1 on any fault.

    check_programs.py [--glibc 2.31] PATH...
"""
import argparse
import re
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

# The libraries a manylinux program may link (PEP 600's policies, the same list for each), and the
# loader, which every program names and every system has.
ALLOWED_LIBRARIES = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libpthread.so.0", "libgcc_s.so.1", "libstdc++.so.6",
    "libnsl.so.1", "libutil.so.1", "libresolv.so.2", "libX11.so.6", "libXext.so.6", "libXrender.so.1",
    "libICE.so.6", "libSM.so.6", "libGL.so.1", "libgobject-2.0.so.0", "libgthread-2.0.so.0",
    "libglib-2.0.so.0", "ld-linux-x86-64.so.2",
}
# libgcc_s's versions up to GCC 4.8's are in every x86-64 manylinux policy.
NEWEST_GCC = (4, 8, 0)
WHEEL_TAGS = {"manylinux_2_31_x86_64": (2, 31), "win_amd64": None}


def version(text):
    return tuple(int(part) for part in text.split("."))


def readelf(path, *options):
    return subprocess.run(["readelf", "--wide", *options, str(path)], capture_output=True, text=True,
                          check=True).stdout


def needs(path):
    """(machine, NEEDED libraries, {version: [symbols]}) of an ELF program."""
    machine = re.search(r"Machine:\s+(.+)", readelf(path, "--file-header")).group(1).strip()
    libraries = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf(path, "--dynamic"))
    versions = {}
    for name in re.findall(r"^\s+0x[0-9a-f]+:\s+Name: (\S+)", readelf(path, "--version-info"), re.M):
        versions.setdefault(name, [])
    for symbol, name in re.findall(r"\sUND\s+(\S+?)@(\S+)", readelf(path, "--dyn-syms")):
        versions.setdefault(name, []).append(symbol)
    return machine, libraries, versions


def check_program(path, label, glibc):
    """Fault lines for one program, after a line of what it needs."""
    machine, libraries, versions = needs(path)
    faults = []
    if machine != "Advanced Micro Devices X86-64":
        faults.append(f"{label}: built for {machine}, not x86-64")
    newest = {}
    for name, symbols in sorted(versions.items()):
        found = re.fullmatch(r"(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)", name)
        if not found:
            continue
        family, number = found.group(1), version(found.group(2))
        newest[family] = max(newest.get(family, number), number)
        what = ", ".join(sorted(set(symbols))) or "(no symbol named)"
        if family in ("GLIBCXX", "CXXABI"):
            faults.append(f"{label}: needs the system's C++ run time: {what} @{name}")
        elif family == "GLIBC" and number > glibc:
            faults.append(f"{label}: needs glibc {found.group(2)}, newer than "
                          f"{'.'.join(map(str, glibc))}: {what} @{name}")
        elif family == "GCC" and number > NEWEST_GCC:
            faults.append(f"{label}: needs libgcc_s {found.group(2)}: {what} @{name}")
    for library in libraries:
        if library.startswith("libstdc++"):
            faults.append(f"{label}: links {library}: the C++ run time must be linked in")
        elif library not in ALLOWED_LIBRARIES:
            faults.append(f"{label}: links {library}, which is not on the manylinux list")
    shown = " ".join(f"{family}_{'.'.join(map(str, number))}" for family, number in sorted(newest.items()))
    print(f"{label}: newest {shown or 'none'}; NEEDED {' '.join(libraries) or 'none'}")
    return faults


def is_elf(data):
    return data[:4] == b"\x7fELF"


def check_members(members, label, glibc, work):
    """Checks each (name, bytes) that is an ELF file; a package with none is a fault."""
    faults = []
    found = 0
    for name, data in members:
        if not is_elf(data):
            continue
        found += 1
        copy = Path(work) / f"program{found}"
        copy.write_bytes(data)
        faults += check_program(copy, f"{label}:{name}", glibc)
    if found == 0:
        faults.append(f"{label}: holds no Linux program")
    return faults


def tar_members(path):
    with tarfile.open(path) as tar:
        for member in tar.getmembers():
            if member.isfile():
                yield member.name, tar.extractfile(member).read()


def check_wheel(path, work):
    with zipfile.ZipFile(path) as wheel:
        metadata = [name for name in wheel.namelist() if re.fullmatch(r"[^/]+\.dist-info/WHEEL", name)]
        if len(metadata) != 1:
            return [f"{path.name}: no single .dist-info/WHEEL"]
        tags = [line.split(":", 1)[1].strip() for line in wheel.read(metadata[0]).decode().splitlines()
                if line.startswith("Tag:")]
        platforms = {tag.split("-")[-1] for tag in tags}
        if len(platforms) != 1 or next(iter(platforms)) not in WHEEL_TAGS:
            return [f"{path.name}: tagged {', '.join(tags) or 'nothing'}, wanted one of {', '.join(WHEEL_TAGS)}"]
        platform = next(iter(platforms))
        if not path.name.endswith(f"-{platform}.whl"):
            return [f"{path.name}: its name does not end in its tag {platform}"]
        members = [(name, wheel.read(name)) for name in wheel.namelist()]
    glibc = WHEEL_TAGS[platform]
    if glibc is None:
        if any(is_elf(data) for _, data in members):
            return [f"{path.name}: a Windows wheel holding a Linux program"]
        print(f"{path.name}: {platform}")
        return []
    print(f"{path.name}: {platform}")
    return check_members(members, path.name, glibc, work)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--glibc", default="2.31", help="the oldest glibc the programs must run on")
    parser.add_argument("paths", nargs="+", type=Path)
    arguments = parser.parse_args()
    glibc = version(arguments.glibc)
    faults = []
    with tempfile.TemporaryDirectory() as work:
        for path in arguments.paths:
            if not path.is_file():
                faults.append(f"{path}: no such file")
            elif path.name.endswith(".whl"):
                faults += check_wheel(path, work)
            elif path.name.endswith((".tar.gz", ".tgz")):
                faults += check_members(tar_members(path), path.name, glibc, work)
            elif is_elf(path.read_bytes()[:4]):
                faults += check_program(path, path.name, glibc)
            else:
                faults.append(f"{path}: neither a program nor a package")
    for fault in faults:
        print(f"FAULT {fault}")
    print(f"check_programs: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
