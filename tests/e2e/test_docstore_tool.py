"""Black-box tests of the `docstore` tool: its usage, exit statuses, and each
command against a store directory."""
import os
import subprocess

import pytest


USAGE_FIRST_LINE = "docstore [-v] [-r] DIR COMMAND [ARGS]"


@pytest.fixture
def store(docstore_bin, tmp_path):
    """Runs the tool on a store directory of its own; answers the process."""
    directory = str(tmp_path / "store")

    def run(*args, stdin=None, verbose=False):
        command = [docstore_bin] + (["-v"] if verbose else []) + [directory, *args]
        return subprocess.run(command, input=stdin, capture_output=True, text=True,
                              timeout=60, cwd=tmp_path)

    run.directory = directory
    return run


def ok(process):
    assert process.returncode == 0, process.stderr
    return process.stdout


def ids_of(process):
    return [int(line) for line in ok(process).splitlines()]


def test_help_prints_the_usage_and_succeeds(docstore_bin):
    process = subprocess.run([docstore_bin, "--help"], capture_output=True, text=True,
                             timeout=30)
    assert process.returncode == 0
    lines = process.stdout.splitlines()
    assert lines[0] == USAGE_FIRST_LINE
    assert "  rename OLD NEW" in lines
    assert "  dump DEST" in lines
    assert len(lines) == 18


@pytest.mark.parametrize("args", [
    [],
    ["only-a-dir"],
    ["-x", "dir", "cols"],
    ["dir", "frobnicate"],
    ["dir", "create"],
    ["dir", "create", "a", "b"],
    ["dir", "read", "col", "not-a-number"],
    ["dir", "delete", "col", "12x"],
    ["dir", "update", "col", "1"],
    ["-r", "dir", "insert", "col"],
    ["-v", "-r", "dir", "create", "col"],
])
def test_usage_errors_print_the_usage_and_exit_2(docstore_bin, tmp_path, args):
    process = subprocess.run([docstore_bin, *args], capture_output=True, text=True,
                             timeout=30, cwd=tmp_path)
    assert process.returncode == 2
    assert USAGE_FIRST_LINE in process.stderr
    assert process.stdout == ""
    assert not os.path.exists(tmp_path / "dir")  # nothing was opened


def test_a_missing_directory_is_created_empty(store):
    assert ok(store("cols")) == ""
    count = open(os.path.join(store.directory, "number_of_partitions")).read()
    assert int(count) >= 1


def test_documents_round_trip(store):
    ok(store("create", "devices"))
    ok(store("index", "devices", "serial_number"))
    ok(store("index", "devices", "info!model"))
    assert ok(store("indexes", "devices")) == "info!model\nserial_number\n"

    lines = ['{"serial_number":"A1","info":{"model":"M1"},"n":1000000}',
             '',
             '{"b":[1,"x",null],"a":true,"serial_number":"B2"}']
    first, second = ids_of(store("insert", "devices", stdin="\n".join(lines) + "\n"))
    assert ok(store("read", "devices", str(first))) == \
        '{"info":{"model":"M1"},"n":1e+06,"serial_number":"A1"}\n'
    assert ok(store("read", "devices", str(second))) == \
        '{"a":true,"b":[1,"x",null],"serial_number":"B2"}\n'

    assert ids_of(store("query", "devices", '"all"')) == sorted([first, second])
    assert ids_of(store("query", "devices", '{"eq":"A1","in":["serial_number"]}')) == [first]
    assert ids_of(store("query", "devices", '{"eq":"M1","in":["info","model"]}')) == [first]
    assert ids_of(store("query", "devices", '{"has":["info","model"]}')) == [first]

    ok(store("update", "devices", str(first), '{"serial_number":"C3"}'))
    assert ids_of(store("query", "devices", '{"eq":"A1","in":["serial_number"]}')) == []
    assert ids_of(store("query", "devices", '{"eq":"C3","in":["serial_number"]}')) == [first]
    assert ids_of(store("query", "devices", '{"has":["info","model"]}')) == []

    ok(store("delete", "devices", str(second)))
    assert ids_of(store("query", "devices", '"all"')) == [first]
    assert int(ok(store("count", "devices"))) >= 0


def test_queries_print_ids_in_ascending_numeric_order(store):
    ok(store("create", "c"))
    ok(store("index", "c", "t"))
    stdin = "".join('{"t":"%d"}\n' % i for i in range(30))
    inserted = ids_of(store("insert", "c", stdin=stdin))
    assert ids_of(store("query", "c", '{"int-from":0,"int-to":29,"in":["t"]}')) == \
        sorted(inserted)
    assert ids_of(store("query", "c", '["9", "10", "-3"]')) == [-3, 9, 10]


@pytest.mark.parametrize("args,message", [
    (["create", "x"], "Collection x already exists"),
    (["read", "x", "5"], "Document does not exist"),
    (["read", "nothing", "5"], "Collection nothing does not exist"),
    (["delete", "x", "5"], "Cannot delete 5: Document does not exist"),
    (["update", "x", "5", "null"], "Updating 5: input doc may not be nil"),
    (["update", "x", "5", "{}"],
     "Cannot update 5: cannot read back original document - Document does not exist"),
    (["query", "x", "{}"], "Query map[] does not contain any operation (lookup/union/etc)"),
    (["query", "x", '{"eq":"v","in":["zz"]}'], "Please index zz and retry query map[eq:v in:[zz]]"),
    (["query", "x", '"abc"'], "abc is not a document PK ID"),
    (["rename", "x", "x"], "Old and new names are the same"),
    (["truncate", "nothing"], "Collection nothing does not exist"),
    (["unindex", "x", "c"], "Path [c] is not indexed"),
    (["index", "x", "k"], "Path [k] is already indexed"),
])
def test_store_errors_print_the_message_and_exit_1(store, args, message):
    ok(store("create", "x"))
    ok(store("index", "x", "k"))
    process = store(*args)
    assert process.returncode == 1
    assert process.stderr == message + "\n"
    assert process.stdout == ""


def test_a_bad_input_line_stores_nothing(store):
    ok(store("create", "x"))
    for stdin in ['{"a":1}\n[1,2]\n', '{"a":1}\n{"a":\n']:
        process = store("insert", "x", stdin=stdin)
        assert process.returncode == 1
        assert process.stderr.startswith("line 2: ")
        assert process.stdout == ""
    assert ok(store("query", "x", '"all"')) == ""


def test_schema_commands(store, tmp_path):
    ok(store("create", "a"))
    ok(store("create", "b"))
    ok(store("index", "a", "k"))
    (doc_id,) = ids_of(store("insert", "a", stdin='{"k":"v"}\n'))
    assert ok(store("cols")) == "a\nb\n"

    ok(store("rename", "a", "c"))
    assert ok(store("cols")) == "b\nc\n"
    assert ok(store("read", "c", str(doc_id))) == '{"k":"v"}\n'
    assert ok(store("indexes", "c")) == "k\n"

    ok(store("scrub", "c"))
    assert ok(store("read", "c", str(doc_id))) == '{"k":"v"}\n'
    assert ids_of(store("query", "c", '{"eq":"v","in":["k"]}')) == [doc_id]

    dest = str(tmp_path / "copy")
    ok(store("dump", dest))
    assert sorted(os.listdir(dest)) == ["b", "c", "number_of_partitions"]
    again = store("dump", dest)
    assert again.returncode == 1
    # Entries are copied in name order: the first collection's first file.
    assert again.stderr.endswith("Destination file %s/b/dat_0 already exists\n" % dest)

    ok(store("truncate", "c"))
    assert ok(store("query", "c", '"all"')) == ""
    assert ok(store("indexes", "c")) == "k\n"
    ok(store("unindex", "c", "k"))
    assert ok(store("indexes", "c")) == ""

    ok(store("drop", "b"))
    assert ok(store("cols")) == "c\n"
    assert not os.path.exists(os.path.join(store.directory, "b"))


def test_verbose_switches_the_store_log_on(store):
    ok(store("create", "x"))
    ok(store("index", "x", "n"))
    query = '{"int-from":0,"int-to":5000,"in":["n"]}'
    quiet = store("query", "x", query)
    assert quiet.returncode == 0 and quiet.stderr == ""
    loud = store("query", "x", query, verbose=True)
    assert loud.returncode == 0
    assert "involves index lookup on more than 1000 values" in loud.stderr


def test_a_bad_partition_count_is_a_store_error(store):
    os.makedirs(store.directory)
    with open(os.path.join(store.directory, "number_of_partitions"), "w") as count:
        count.write("0")
    process = store("cols")
    assert process.returncode == 1
    assert os.path.join(store.directory, "number_of_partitions") in process.stderr
