"""Writes the tar seeds of the shard fuzzer into a folder: small archives in
the ustar, GNU and pax formats as Python's tarfile writes them, with the
committed text seeds (a DALI index, box JSON) beside them (the archives are
binary, so they are made here rather than kept in the repository)."""

import io
import shutil
import sys
import tarfile
from pathlib import Path


def archive(members, form) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=form) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def main(folder: Path) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    seeds = {
        "ustar.tar": archive([("a.jpg", b"\xff\xd8\xff" + b"x" * 40), ("a.cls", b"3")], tarfile.USTAR_FORMAT),
        "gnu-long-name.tar": archive([("d" * 150 + "/b.png", b"p" * 10)], tarfile.GNU_FORMAT),
        "pax-path.tar": archive([("\u00fc/k.json", b'{"boxes": [[1, 2, 3, 4, 1]]}')], tarfile.PAX_FORMAT),
    }
    for name, data in seeds.items():
        (folder / name).write_bytes(data)
    for text in (Path(__file__).parent / "corpus" / "tar").iterdir():
        shutil.copy(text, folder / text.name)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
