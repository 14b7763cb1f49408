"""Real text that nobody here wrote, taken from Debian packages when the benchmark runs.

Each corpus is made once into the data directory (a few minutes for the kernel's sources) and
kept there; none is in the repository. `tools/quillmere.sh bench --corpora ...` installs the
packages they come from. Files are joined in the order of their paths, as they are, with LF
line ends (the benchmark runs quillmere-cli with --newline=lf on them, as sort and mawk read
them).
"""

import os
import shutil
import subprocess
import tarfile
import tempfile
from pathlib import Path

KERNEL_TAR = Path("/usr/src/linux-source-6.1.tar.xz")
# name -> what it is, for --help and the README
CORPORA = {
    "kernel": "the Linux kernel's C sources and headers (linux-source-6.1), about 1.2 GB",
    "kernel-1M": "the first 1M lines of kernel",
    "kernel-3M": "the first 3M lines of kernel",
    "kernel-10M": "the first 10M lines of kernel",
    "headers": "every file under /usr/include (with Boost's and Qt's headers installed)",
    "python": "Python 3.11's standard library sources (/usr/lib/python3.11)",
    "man": "the man pages' roff text (/usr/share/man/man1-8)",
    "words": "a large English word list (wamerican-insane)",
    "all": "headers, python, man and words, then kernel up to about 1 GB",
}
PACKAGES = ("linux-source-6.1", "libboost1.81-dev", "qt6-base-dev", "libpython3.11-stdlib",
            "manpages", "manpages-dev", "wamerican-insane", "xz-utils")
ALL_BYTES = 1_000_000_000


def _files_under(root, suffixes=None):
    for directory, dirs, names in os.walk(root):
        dirs.sort()
        for name in sorted(names):
            path = Path(directory) / name
            if path.is_file() and not path.is_symlink() and (
                    suffixes is None or path.suffix in suffixes):
                yield path


def _join(paths, out, limit=None):
    written = 0
    for path in paths:
        data = path.read_bytes()
        if data and not data.endswith(b"\n"):
            data += b"\n"
        if limit is not None and written + len(data) > limit:
            break
        out.write(data)
        written += len(data)
    return written


def _kernel(data_dir, out):
    with tempfile.TemporaryDirectory(dir=data_dir) as scratch:
        with tarfile.open(KERNEL_TAR) as tar:
            members = [m for m in tar.getmembers()
                       if m.isfile() and m.name.endswith((".c", ".h"))]
            tar.extractall(scratch, members=members)
        return _join(_files_under(scratch, {".c", ".h"}), out)


def _lines_of(source, count, out):
    with open(source, "rb") as f:
        for n, line in enumerate(f):
            if n == count:
                break
            out.write(line)


def make(name, data_dir, log):
    """The path of corpus `name` in data_dir, made first if missing."""
    path = data_dir / f"corpus-{name}.txt"
    if path.exists():
        return path
    log(f"making corpus {name} ...")
    part = path.with_name(path.name + ".part")
    with open(part, "wb") as out:
        if name == "kernel":
            _kernel(data_dir, out)
        elif name.startswith("kernel-"):
            _lines_of(make("kernel", data_dir, log), int(name[7:-1]) * 1_000_000, out)
        elif name == "headers":
            _join(_files_under("/usr/include"), out)
        elif name == "python":
            _join(_files_under("/usr/lib/python3.11", {".py"}), out)
        elif name == "man":
            pages = sorted(p for section in range(1, 9)
                           for p in Path(f"/usr/share/man/man{section}").glob("*.gz"))
            for page in pages:
                text = subprocess.run(["zcat", str(page)], capture_output=True).stdout
                if text and not text.endswith(b"\n"):
                    text += b"\n"
                out.write(text)
        elif name == "words":
            out.write(Path("/usr/share/dict/american-english-insane").read_bytes())
        elif name == "all":
            written = 0
            for part_name in ("headers", "python", "man", "words"):
                with open(make(part_name, data_dir, log), "rb") as f:
                    shutil.copyfileobj(f, out)
                    written += f.tell()
            with open(make("kernel", data_dir, log), "rb") as f:
                for line in f:
                    if written + len(line) > ALL_BYTES:
                        break
                    out.write(line)
                    written += len(line)
        else:
            raise ValueError(name)
    os.replace(part, path)
    log(f"made corpus {name}: {path.stat().st_size / 1e6:.0f} MB")
    return path


def count_lines(path):
    lines = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 24):
            lines += chunk.count(b"\n")
    return lines
