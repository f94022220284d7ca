"""The Debian package: cpack builds it from the build tree into a temporary
directory, and the tests take it apart without installing it (no root
needed): its control fields, its exact file list, the executables and
documents it installs, and the manual pages, rendered the way man shows
them. Also how scripts/make-manpage.py refuses help texts it cannot read.

QUORVEL_BUILD_DIR names the build tree (quorvel, docstore and the manual
pages already built in it), QUORVEL_SOURCE_DIR the sources.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QUORVEL_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("QUORVEL_BUILD_DIR") or os.path.join(SOURCE, "build")
TEXTS = os.path.join(SOURCE, "server", "cli", "texts")
MAKE_MANPAGE = os.path.join(SOURCE, "scripts", "make-manpage.py")
DOC = "usr/share/doc/quorvel"


def run(*command, **kwargs):
    kwargs.setdefault("timeout", 60)
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def ok(process):
    assert process.returncode == 0, "%s failed (%d):\n%s%s" % (
        process.args, process.returncode, process.stdout, process.stderr)
    return process.stdout


def configured_version():
    """The version cpack was configured with (cmake/Package.cmake)."""
    with open(os.path.join(BUILD, "CPackConfig.cmake"), encoding="utf-8") as f:
        match = re.search(r'set\(CPACK_PACKAGE_VERSION "([^"]+)"\)', f.read())
    assert match, "CPackConfig.cmake has no CPACK_PACKAGE_VERSION"
    return match.group(1)


@pytest.fixture(scope="module")
def package():
    """Builds the package once into a temporary directory and unpacks it
    there; answers (path of the .deb, root of its unpacked files)."""
    for built in ("bin/quorvel", "bin/docstore", "man/quorvel.1.gz", "man/docstore.1.gz"):
        if not os.path.exists(os.path.join(BUILD, built)):
            pytest.fail("%s is not built in %s" % (built, BUILD))
    work = tempfile.mkdtemp(prefix="quorvel-package-")
    try:
        ok(run("cpack", "-G", "DEB", "-B", os.path.join(work, "out"), cwd=BUILD, timeout=120))
        debs = [n for n in os.listdir(os.path.join(work, "out")) if n.endswith(".deb")]
        assert len(debs) == 1, debs
        deb = os.path.join(work, "out", debs[0])
        root = os.path.join(work, "root")
        ok(run("dpkg-deb", "-x", deb, root))
        yield deb, root
    finally:
        shutil.rmtree(work)


# --- Control fields ---------------------------------------------------------


def linked_packages(executables):
    """The Debian packages that own the shared libraries the executables
    link, as ldd and dpkg -S find them (with and without the /usr of a
    merged /usr)."""
    libraries = set()
    for executable in executables:
        libraries.update(re.findall(r"=> (/\S+)", ok(run("ldd", executable))))
    candidates = {}
    for library in libraries:
        paths = {library, os.path.realpath(library)}
        paths |= {p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p for p in paths}
        candidates[library] = paths
    # One dpkg -S for all paths: it answers "package:arch: path" for those
    # it knows and complains about the others.
    owned = {}
    found = run("dpkg", "-S", *sorted(set().union(*candidates.values())))
    for line in found.stdout.splitlines():
        package, _, path = line.partition(": ")
        owned[path.strip()] = package.split(":")[0]
    owners = set()
    for library, paths in candidates.items():
        known = [owned[p] for p in paths if p in owned]
        assert known, "no Debian package owns %s" % library
        owners.add(known[0])
    return owners


def test_control_fields_name_the_package_and_every_linked_library(package):
    deb, root = package
    fields = {}
    for line in ok(run("dpkg-deb", "--field", deb)).splitlines():
        if not line.startswith(" ") and ":" in line:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    version = configured_version()
    architecture = ok(run("dpkg", "--print-architecture")).strip()
    assert fields["Package"] == "quorvel"
    assert fields["Version"] == version
    assert fields["Architecture"] == architecture
    assert os.path.basename(deb) == "quorvel_%s_%s.deb" % (version, architecture)
    assert fields["Maintainer"] == "quorvel developers <dev@quorvel.invalid>"
    assert fields["Section"] == "devel"
    assert fields["Description"], "no one-line description"
    depends = {re.match(r"[\w.+-]+", d.strip()).group(0)
               for d in fields.get("Depends", "").split(",") if d.strip()}
    executables = [os.path.join(root, "usr/bin", n) for n in ("quorvel", "docstore")]
    missing = linked_packages(executables) - depends
    assert not missing, "Depends (%s) lacks %s" % (fields.get("Depends"), sorted(missing))


# --- Contents ---------------------------------------------------------------


def expected_files():
    files = {"usr/bin/quorvel", "usr/bin/docstore", "usr/share/man/man1/quorvel.1.gz",
             "usr/share/man/man1/docstore.1.gz", DOC + "/copyright", DOC + "/README.md",
             DOC + "/openapi.yaml"}
    examples = os.path.join(SOURCE, "examples")
    for directory, _, names in os.walk(examples):
        for name in names:
            relative = os.path.relpath(os.path.join(directory, name), examples)
            files.add(DOC + "/examples/" + relative)
    return files


def test_package_holds_exactly_the_executables_pages_examples_and_documents(package):
    deb, _ = package
    entries = {}
    for line in ok(run("dpkg-deb", "-c", deb)).splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        entries[path.removeprefix("./")] = (mode, owner)
    files = expected_files()
    directories = {os.path.dirname(f) + "/" for f in files}
    for d in list(directories):
        while d.count("/") > 1:
            d = os.path.dirname(d.rstrip("/")) + "/"
            directories.add(d)
    assert set(entries) == files | directories
    for path, (mode, owner) in entries.items():
        assert owner == "root/root", path
        wanted = ("drwxr-xr-x" if path.endswith("/") else
                  "-rwxr-xr-x" if path.startswith("usr/bin/") else "-rw-r--r--")
        assert mode == wanted, path


def test_installed_documents_are_the_sources(package):
    _, root = package
    copies = {DOC + "/copyright": "LICENSE", DOC + "/README.md": "README.md",
              DOC + "/openapi.yaml": "docs/openapi.yaml"}
    for path in expected_files():
        if path.startswith(DOC + "/examples/"):
            copies[path] = "examples/" + path[len(DOC + "/examples/"):]
    for installed, source in copies.items():
        with open(os.path.join(root, installed), "rb") as a, \
                open(os.path.join(SOURCE, source), "rb") as b:
            assert a.read() == b.read(), installed


def test_installed_quorvel_prints_the_help_of_the_built_one(package, tmp_path):
    _, root = package
    installed = run(os.path.join(root, "usr/bin/quorvel"), "help", cwd=tmp_path)
    built = run(os.path.join(BUILD, "bin/quorvel"), "help", cwd=tmp_path)
    assert installed.returncode == built.returncode == 0, installed.stderr
    assert installed.stdout == built.stdout
    assert installed.stdout.startswith("DESCRIPTION\n")


def test_installed_docstore_starts_and_prints_its_usage(package, tmp_path):
    _, root = package
    installed = run(os.path.join(root, "usr/bin/docstore"), "--help", cwd=tmp_path)
    assert installed.returncode == 0, installed.stderr
    assert installed.stdout == ok(run(os.path.join(BUILD, "bin/docstore"), "--help"))
    assert installed.stdout.startswith("docstore ")


# --- Manual pages -----------------------------------------------------------


def render(page_path):
    """The page as man shows it on a terminal 100 columns wide (plain text:
    no overstriking, words that were hyphenated at a line end joined again,
    hyphens and minus signs as "-"), and the warnings of the formatter."""
    env = dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    if shutil.which("man"):
        shown = run("man", "--warnings", "-l", page_path, env=env)
    elif shutil.which("groff"):
        shown = run("groff", "-man", "-Tutf8", "-ww", "-rLL=100n", page_path, env=env)
    else:
        pytest.skip("neither man nor groff is installed")
    text = re.sub(r".\x08", "", shown.stdout)
    text = re.sub("\u2010\n\\s*", "", text)
    # Quotes are left as shown: a typographic one where the help has a plain
    # ' would break a command copied from the page.
    text = text.translate(str.maketrans({"\u2010": "-", "\u2212": "-"}))
    warnings = shown.stderr
    if shutil.which("groff"):
        warnings += run("groff", "-man", "-Tutf8", "-ww", "-z", page_path).stderr
    return text, warnings


def help_sections():
    """[(heading, lines)] of the two help texts, in the order quorvel help
    prints them."""
    sections = []
    for name in ("description.txt", "options.txt"):
        with open(os.path.join(TEXTS, name), encoding="utf-8") as f:
            for line in f.read().splitlines():
                if re.fullmatch(r"[A-Z][A-Z ]*", line):
                    sections.append((line, []))
                else:
                    sections[-1][1].append(line)
    return sections


def entry_tags(lines):
    """The lines naming the commands or options a section describes: those
    at the paragraph indent that stand above an indented description."""
    tags = []
    for k, line in enumerate(lines):
        if re.match(r"    \S", line) and "  " not in line.strip():
            following = next((l for l in lines[k + 1:] if not re.match(r"    \S", l)), "")
            if following.startswith("        ") and not line.rstrip().endswith(":"):
                tags.append(line.strip())
    return tags


@pytest.fixture(scope="module")
def pages(package, tmp_path_factory):
    """Each installed manual page: its compressed bytes, and as rendered."""
    _, root = package
    out = {}
    work = tmp_path_factory.mktemp("pages")
    for name in ("quorvel", "docstore"):
        with open(os.path.join(root, "usr/share/man/man1", name + ".1.gz"), "rb") as f:
            compressed = f.read()
        page = work / (name + ".1")
        page.write_bytes(gzip.decompress(compressed))
        out[name] = (compressed, *render(str(page)))
    return out


@pytest.mark.parametrize("name", ["quorvel", "docstore"])
def test_page_is_reproducible_gzip_and_renders_without_warnings(pages, name):
    compressed, text, warnings = pages[name]
    # gzip -n: no file name (FLG.FNAME unset) and no time stamp (MTIME 0).
    assert compressed[:3] == b"\x1f\x8b\x08"
    assert compressed[3] & 0x08 == 0, "the compressed page records a file name"
    assert compressed[4:8] == b"\0\0\0\0", "the compressed page records a time"
    assert warnings == ""
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "SEE ALSO"):
        assert re.search(r"^%s$" % heading, text, re.M), heading
    assert re.search(r"^%s\(1\) " % name.upper(), text), "no .TH header"


def test_quorvel_page_describes_every_command_and_option_of_the_help(pages):
    _, text, _ = pages["quorvel"]
    sections = dict(help_sections())
    commands = entry_tags(sections["COMMANDS"])
    options = entry_tags(sections["OPTIONS"])
    names = {w for tag in commands for w in tag.split()[:1]}
    names |= {w for tag in options for w in re.split(r"[ ,]+", tag) if w.startswith("-")}
    assert {"start", "stop", "report", "help", "-port", "-p", "-db", "-h", "-help"} <= names
    for tag in commands + options:
        # Each as an entry: its name (and arguments) at the start of a line.
        assert re.search(r"^ +%s( |$)" % re.escape(tag), text, re.M), tag


def test_quorvel_page_keeps_every_paragraph_of_the_help(pages):
    """Reflowed, each paragraph of the help texts still reads word for word
    somewhere in the page, and every section heading is there (the exit
    status has a section of its own, without its "Exit status:")."""
    _, text, _ = pages["quorvel"]
    shown = " ".join(text.split())
    headings = set(re.findall(r"^([A-Z][A-Z ]+)$", text, re.M))
    for heading, lines in help_sections():
        assert heading in headings
        paragraph = []
        for line in lines + [""]:
            if line.strip():
                paragraph += line.split()
                continue
            if paragraph[:2] == ["Exit", "status:"]:
                paragraph = paragraph[2:]
            assert " ".join(paragraph) in shown, "lost or changed: " + " ".join(paragraph)
            paragraph = []


def test_quorvel_page_keeps_tables_and_examples_as_laid_out(pages):
    """Table rows keep their columns, and each shipped example shows as the
    JSON of its file, line for line under one indent, not reflowed."""
    _, text, _ = pages["quorvel"]
    shown = text.splitlines()
    stripped = {line.strip() for line in shown}
    for _, lines in help_sections():
        for line in lines:
            if "  " in line.strip():
                assert line.strip() in stripped, "table row reflowed: " + line.strip()
    examples = os.path.join(SOURCE, "examples")
    for name in sorted(os.listdir(examples)):
        with open(os.path.join(examples, name), encoding="utf-8") as f:
            wanted = f.read().rstrip("\n").splitlines()
        starts = [k for k, line in enumerate(shown) if line.endswith(wanted[0])]
        assert any([line[len(shown[k]) - len(wanted[0]):] for line in shown[k:k + len(wanted)]]
                   == wanted for k in starts), name + " is not shown as in the file"


def test_docstore_page_describes_every_command_of_its_usage(pages):
    _, text, _ = pages["docstore"]
    usage = ok(run(os.path.join(BUILD, "bin/docstore"), "--help"))
    commands = set()
    for line in usage.splitlines()[1:]:
        form = re.split(r"\s{2,}", line.strip())[0]
        if re.fullmatch(r"[a-z]+( [A-Z]+)*( \| [a-z]+( [A-Z]+)*)*", form):
            commands.update(alternative.split()[0] for alternative in form.split(" | "))
    assert {"cols", "insert", "query", "dump"} <= commands
    for command in commands:
        assert re.search(r"^ +%s( |$)" % command, text, re.M), command
    for flag in re.findall(r"\[(-\w)\]", usage.splitlines()[0]):
        assert re.search(r"^ +%s " % flag, text, re.M), flag


def test_manual_page_is_rebuilt_when_a_help_text_changes():
    """The build graph makes quorvel(1) from both help texts."""
    if not os.path.exists(os.path.join(BUILD, "build.ninja")) or not shutil.which("ninja"):
        pytest.skip("not a Ninja build tree")
    inputs = ok(run("ninja", "-C", BUILD, "-t", "query", "man/quorvel.1.gz"))
    for text in ("description.txt", "options.txt"):
        assert os.path.join(TEXTS, text) in inputs, inputs


# --- The generator's roff --------------------------------------------------

TRICKY_DESCRIPTION = """DESCRIPTION
    A line of prose.
    .starts with a dot, and a backslash \\n stays; -output and --flag stay options.
    'quoted at the start' and per-device.

SYNOPSIS
    quorvel [options] command

COMMANDS
    start [config.json ...]
        Runs the server:
          curl -d '{"a": 1}' localhost:8080/x
        and then:
          - a list item that wraps
            onto a second line
          - .a second item
"""


def test_generator_escapes_what_roff_would_read_as_requests_or_escapes(tmp_path):
    """Lines starting with "." or "'", backslashes, option dashes and the
    quotes of shell commands come out as written, without warnings."""
    (tmp_path / "description.txt").write_text(TRICKY_DESCRIPTION)
    (tmp_path / "options.txt").write_text("OPTIONS\n    -x n\n        The x, as in -x=1.\n")
    page = tmp_path / "quorvel.1"
    ok(run(sys.executable, MAKE_MANPAGE, "quorvel", "--description",
           str(tmp_path / "description.txt"), "--options", str(tmp_path / "options.txt"),
           "--version", "1", "--out", str(page)))
    source = page.read_text()
    for line in source.splitlines():
        if line.startswith((".", "'")):
            assert re.match(r"\.(\\\"|TH|SH|PP|TP|TQ|IP|RS|RE|PD|nf|fi|br|B|BR)( |$)", line), line
    text_lines = [l for l in source.splitlines() if not l.startswith(".")]
    assert not [l for l in text_lines if re.search(r"(^|[\s(\[\"=,])-{1,2}\w", l)], \
        "option dashes must be written \\-"
    # groff 1.23 prints ' and ` as typographic quotes: they are written
    # \(aq and \(ga.
    assert not [l for l in text_lines if "'" in l or "`" in l], "raw quotes"
    text, warnings = render(str(page))
    assert warnings == ""
    shown = " ".join(text.split())
    for expected in (".starts with a dot, and a backslash \\n stays; -output and --flag stay",
                     "'quoted at the start' and per-device.",
                     "curl -d '{\"a\": 1}' localhost:8080/x",
                     "- a list item that wraps onto a second line", "- .a second item",
                     "-x n The x, as in -x=1."):
        assert expected in shown, expected


# --- The generator refuses what it cannot read -------------------------------

BAD_HELP_TEXTS = [
    ("text before the first heading", "quorvel is a simulator\n",
     "text before the first heading"),
    ("no COMMANDS section", "DESCRIPTION\n    A.\n\nSYNOPSIS\n    quorvel command\n",
     "the help texts have no COMMANDS section"),
    ("a tab", "DESCRIPTION\n\tA.\n", "holds a tab"),
    ("a heading twice",
     "DESCRIPTION\n    A.\n\nSYNOPSIS\n    quorvel command\n\nCOMMANDS\n    B.\n\nDESCRIPTION\n",
     "a section heading appears twice"),
]


@pytest.mark.parametrize("case, description, error", BAD_HELP_TEXTS,
                         ids=[c[0] for c in BAD_HELP_TEXTS])
def test_generator_refuses_a_help_text_it_cannot_lay_out_and_keeps_the_old_page(
        tmp_path, case, description, error):
    (tmp_path / "description.txt").write_text(description)
    (tmp_path / "options.txt").write_text("OPTIONS\n    -x\n        The x.\n")
    page = tmp_path / "quorvel.1"
    page.write_text("the page of the last good build\n")
    made = run(sys.executable, MAKE_MANPAGE, "quorvel",
               "--description", str(tmp_path / "description.txt"),
               "--options", str(tmp_path / "options.txt"), "--version", "1", "--out", str(page))
    assert made.returncode != 0
    assert error in made.stderr
    assert page.read_text() == "the page of the last good build\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "description.txt", "options.txt", "quorvel.1"]
