#!/usr/bin/env python3
"""Writes the manual pages quorvel(1) and docstore(1) in roff (man macros).

quorvel(1) is built from the two help texts that `quorvel help` prints
(server/cli/texts/description.txt and options.txt), docstore(1) from what
`docstore --help` prints, so a page never says something the program's own
help does not.

The help texts are laid out for a terminal: a heading in capitals at the
left margin starts a section; inside it, text indented by four spaces is
running prose, and a short line at that indent followed by lines indented
four more is an entry (a command or an option) with its description. Lines
indented deeper than the prose around them, and lines that hold aligned
columns, are tables or JSON: they keep their layout (no-fill mode). Lines
that start with "- " or "1. " and continue under their first word are list
items. The page reflows the prose to the reader's terminal and keeps the
rest as it is.

Usage:
  make-manpage.py quorvel --description FILE --options FILE --version V --out FILE
  make-manpage.py docstore --program PATH --version V --out FILE
Options of both: --see-also PAGE (repeatable), --examples-dir DIR (quorvel).
The date in the page's header comes from SOURCE_DATE_EPOCH when that is set,
and is left empty otherwise, so that the same inputs give the same page.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys

# ---------------------------------------------------------------------------
# Escaping


def escape(text, code=False):
    """Escapes a line of text for roff.

    A backslash would start an escape sequence, a leading "." or "'" would
    make the line a request, and groff (from 1.23) turns ', `, ^ and ~ into
    typographic characters that break copied commands. A hyphen is written \\- (the
    ASCII hyphen-minus of options and code) unless, in prose, it joins two
    lower-case letters of a word such as "per-device".
    """
    out = []
    for i, ch in enumerate(text):
        if ch == "\\":
            out.append("\\e")
        elif ch == "-":
            joins_word = (not code and 0 < i < len(text) - 1 and text[i - 1].islower()
                          and text[i + 1].islower())
            out.append("-" if joins_word else "\\-")
        elif ch == "'":
            out.append("\\(aq")
        elif ch == "`":
            out.append("\\(ga")
        elif ch == "^":
            out.append("\\(ha")
        elif ch == "~":
            out.append("\\(ti")
        elif ord(ch) > 126:
            out.append("\\[u%04X]" % ord(ch))
        else:
            out.append(ch)
    line = "".join(out)
    # "'" is already \(aq: only a leading "." is left to make harmless.
    if line.startswith("."):
        line = "\\&" + line
    return line


# ---------------------------------------------------------------------------
# Reading the help texts


class Line:
    def __init__(self, indent, text):
        self.indent = indent
        self.text = text


def is_heading(raw):
    return bool(re.fullmatch(r"[A-Z][A-Z0-9 /()-]*[A-Z)]", raw))


def split_sections(text):
    """Returns [(heading, [raw lines])] in the order of the text."""
    if "\t" in text:
        # Indentation carries the layout, and a tab has no one width.
        sys.exit("make-manpage: a help text holds a tab; indent with spaces")
    sections = []
    for raw in text.splitlines():
        raw = raw.rstrip()
        if is_heading(raw):
            sections.append((raw, []))
        elif sections:
            sections[-1][1].append(raw)
        elif raw:
            sys.exit("make-manpage: text before the first heading: " + raw)
    return sections


def paragraphs(raw_lines):
    """Groups lines into paragraphs, which blank lines separate."""
    result, current = [], []
    for raw in raw_lines:
        if raw.strip():
            current.append(Line(len(raw) - len(raw.lstrip(" ")), raw.strip()))
        elif current:
            result.append(current)
            current = []
    if current:
        result.append(current)
    return result


def is_tabular(text):
    """Aligned columns: two or more spaces inside the line."""
    return "  " in text


def is_json_line(text):
    """A line of a JSON block at the prose indent: an opening or closing
    brace or bracket on its own, or a line that ends inside the value."""
    return bool(re.fullmatch(r"[\[{](.*[\[{,\]}])?|[\]}],?", text))


LIST_MARKER = re.compile(r"(- |\d+\. )")

# A line of prose that starts with a command word and a colon, after a
# sentence ended, introduces what that command does with the option.
COMMAND_NOTE = re.compile(r"[a-z]+(, [a-z]+)*: ")

# ---------------------------------------------------------------------------
# Writing roff


class Page:
    def __init__(self):
        self.out = []

    def request(self, line):
        self.out.append(line)

    def text(self, line, code=False):
        self.out.append(escape(line, code))

    def tagged(self, tag, font, what):
        """One tagged paragraph: `tag` in `font` ("B" bold, "I" italic) over
        the prose `what`."""
        self.request(".TP")
        self.out.append("\\f%s%s\\fR" % (font, escape(tag, code=True)))
        self.text(what)

    def body(self, lines, base, hanging=False):
        """Writes the lines of one paragraph or entry description whose prose
        stands at indent `base`. `hanging`: they are the body of a tagged
        paragraph (.TP or .IP), whose indent a list must start from."""
        i = 0
        previous_prose = None
        after_list = False
        while i < len(lines):
            line = lines[i]
            if after_list and hanging:
                # .RE put the margin back at the section's; an untagged .IP
                # without space brings it back to the tagged paragraph's.
                self.request(".PD 0")
                self.request(".IP")
                self.request(".PD")
            after_list = False
            if line.indent <= base and not is_tabular(line.text) and not is_json_line(line.text):
                if (previous_prose is not None and previous_prose.endswith(".")
                        and COMMAND_NOTE.match(line.text)):
                    self.request(".br")
                self.text(line.text)
                previous_prose = line.text
                i += 1
                continue
            previous_prose = None
            marker = LIST_MARKER.match(line.text)
            if marker and line.indent > base and self.is_list(lines, i):
                i = self.list_items(lines, i, base, hanging)
                after_list = True
                continue
            # Kept as laid out: everything up to the next prose line or list.
            j = i
            while j < len(lines):
                other = lines[j]
                if other.indent <= base and not is_tabular(other.text) \
                        and not is_json_line(other.text):
                    break
                if j > i and LIST_MARKER.match(other.text) and self.is_list(lines, j):
                    break
                j += 1
            self.request(".nf")
            for other in lines[i:j]:
                self.text(" " * max(0, other.indent - base) + other.text, code=True)
            self.request(".fi")
            i = j

    @staticmethod
    def item_end(lines, start):
        """Index after the list item that starts at `start`: its own lines
        are those indented deeper than its marker."""
        j = start + 1
        while j < len(lines) and lines[j].indent > lines[start].indent:
            j += 1
        return j

    def is_list(self, lines, start):
        """True when the item's continuation lines stand under its first word
        (or deeper), as a wrapped list item does; a table or JSON that
        merely starts with a dash or number does not."""
        marker = LIST_MARKER.match(lines[start].text).group(1)
        if is_tabular(lines[start].text):
            return False
        hang = lines[start].indent + len(marker)
        end = self.item_end(lines, start)
        return all(other.indent >= hang for other in lines[start + 1:end])

    def list_items(self, lines, start, base, hanging):
        """Writes the run of list items at the indent of lines[start], as
        compact as the help text lays them out; returns the index after it."""
        indent = lines[start].indent
        if hanging:
            # .RS counts from the section's margin: first move to the body
            # of the tagged paragraph this list stands in.
            self.request(".RS")
        self.request(".RS %d" % (indent - base))
        self.request(".PD 0")
        i = start
        while (i < len(lines) and lines[i].indent == indent and LIST_MARKER.match(lines[i].text)
               and self.is_list(lines, i)):
            marker = LIST_MARKER.match(lines[i].text).group(1)
            end = self.item_end(lines, i)
            hang = indent + len(marker)
            self.request('.IP "%s" %d' % (escape(marker.strip(), code=True), len(marker)))
            first = Line(hang, lines[i].text[len(marker):])
            self.body([first] + lines[i + 1:end], hang, hanging=True)
            i = end
        self.request(".RE")
        if hanging:
            self.request(".RE")
        self.request(".PD")
        return i

    def tag(self, text, section):
        """An entry's name: in COMMANDS and OPTIONS the command word or
        option in bold and its arguments in italics; elsewhere all bold."""
        if section not in ("COMMANDS", "OPTIONS"):
            return "\\fB%s\\fR" % escape(text)
        parts = []
        for index, word in enumerate(re.split(r"(\s+|,|\[|\]|\.\.\.)", text)):
            if not word or re.fullmatch(r"\s+|,|\[|\]|\.\.\.", word):
                parts.append(escape(word, code=True))
            elif index == 0 or word.startswith("-"):
                parts.append("\\fB%s\\fR" % escape(word, code=True))
            else:
                parts.append("\\fI%s\\fR" % escape(word, code=True))
        return "".join(parts)

    def section(self, heading, raw_lines, base=4):
        """Writes one section of a help text."""
        self.request(".SH " + ('"%s"' % heading if " " in heading else heading))
        in_entry = False
        for para in paragraphs(raw_lines):
            first = para[0]
            if first.indent > base:
                # More of the entry above (a second paragraph, a table), or
                # a table standing alone.
                self.request(".IP" if in_entry else ".PP")
                self.body(para, base + 4 if in_entry else base, hanging=in_entry)
                continue
            lead = 0
            while (lead < len(para) and para[lead].indent == base
                   and not is_tabular(para[lead].text)):
                lead += 1
            if (0 < lead < len(para) and para[lead].indent == base + 4
                    and not para[lead - 1].text.endswith(":")):
                for k in range(lead):
                    self.request(".TP" if k == 0 else ".TQ")
                    self.out.append(self.tag(para[k].text, heading))
                self.body(para[lead:], base + 4, hanging=True)
                in_entry = True
            else:
                self.request(".PP")
                self.body(para, base)
                in_entry = False

    def synopsis(self, text):
        """The command line of a synopsis: the program name in bold, the
        words standing for arguments in italics."""
        name, _, rest = text.partition(" ")
        self.request(".B " + escape(name, code=True))
        words = re.split(r"([A-Za-z_][A-Za-z0-9_.]*)", rest)
        line = "".join("\\fI%s\\fR" % escape(w, code=True) if re.fullmatch(r"[A-Za-z_].*", w)
                       else escape(w, code=True) for w in words)
        self.out.append(line)

    def render(self):
        return "\n".join(self.out) + "\n"


def header(page, name, version, title):
    date = ""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        date = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc).strftime(
            "%Y-%m-%d")
    page.request('.\\" Generated by scripts/make-manpage.py from %s; do not edit.' % title)
    page.request('.TH %s 1 "%s" "%s %s" "User Commands"' % (name.upper(), date, name, version))


def footer(page, see_also, files):
    if files:
        page.request(".SH FILES")
        for path, what in files:
            page.tagged(path, "I", what)
    if see_also:
        page.request(".SH \"SEE ALSO\"")
        refs = []
        for ref in see_also:
            m = re.fullmatch(r"(.+)\((\w+)\)", ref)
            if not m:
                sys.exit("make-manpage: --see-also wants NAME(SECTION), not " + ref)
            refs.append(".BR %s (%s)" % (escape(m.group(1), code=True), m.group(2)))
        for k, ref in enumerate(refs):
            page.request(ref + ("," if k < len(refs) - 1 else ""))


# ---------------------------------------------------------------------------
# The two pages


def quorvel_page(args):
    with open(args.description, encoding="utf-8") as f:
        description = f.read()
    with open(args.options, encoding="utf-8") as f:
        options = f.read()
    sections = split_sections(description) + split_sections(options)
    headings = [h for h, _ in sections]
    for needed in ("DESCRIPTION", "SYNOPSIS", "COMMANDS", "OPTIONS"):
        if needed not in headings:
            sys.exit("make-manpage: the help texts have no %s section" % needed)
    if len(set(headings)) != len(headings):
        sys.exit("make-manpage: a section heading appears twice in the help texts")

    page = Page()
    header(page, "quorvel", args.version, "the help texts of quorvel")
    page.request(".SH NAME")
    page.text("quorvel - simulator of a device-enrollment service, for testing MDM servers")

    # A manual page opens with the synopsis: the command lines of the help
    # text's SYNOPSIS go there.
    synopsis = dict(sections)["SYNOPSIS"]
    paras = paragraphs(synopsis)
    page.request(".SH SYNOPSIS")
    for line in paras[0]:
        page.synopsis(line.text)
        page.request(".br")
    page.out.pop()

    # The rules that follow the command lines in the help text (how options
    # are read, what no command word does) end the DESCRIPTION; the
    # paragraph on the exit status becomes the section EXIT STATUS.
    rest_paras = paragraphs(synopsis)[1:]
    exit_status = [p for p in rest_paras if p[0].text.startswith("Exit status:")]
    for heading, lines in sections:
        if heading == "SYNOPSIS":
            continue
        if heading != "DESCRIPTION":
            page.section(heading, lines)
            continue
        for p in rest_paras:
            if p not in exit_status:
                lines = lines + [""] + [" " * l.indent + l.text for l in p]
        page.section(heading, lines)
        for p in exit_status:
            page.request('.SH "EXIT STATUS"')
            page.request(".PP")
            first = p[0].text[len("Exit status:"):].strip()
            page.body([Line(p[0].indent, first)] + p[1:], p[0].indent)
    files = []
    if args.examples_dir:
        files.append((args.examples_dir, "The worked configuration examples named under "
                      "CONFIGURATION EXAMPLES, one JSON file each."))
    footer(page, args.see_also, files)
    return page.render()


def docstore_page(args):
    """docstore(1) from `docstore --help`: its first line is the synopsis,
    lines starting with an option describe the option, lines that start with
    a command and its arguments (upper-case words), separated by a column gap
    from what the command does, are the commands, and the rest is prose."""
    usage = subprocess.run([args.program, "--help"], capture_output=True, text=True,
                           check=True, timeout=30).stdout
    lines = [l.rstrip() for l in usage.splitlines() if l.strip()]
    if not lines:
        sys.exit("make-manpage: %s --help printed nothing" % args.program)
    command_form = re.compile(r"[a-z]+( [A-Z]+)*( \| [a-z]+( [A-Z]+)*)*")
    options, commands, prose = [], [], []
    for line in lines[1:]:
        text = line.strip()
        left, _, right = (re.split(r"(\s{2,})", text, maxsplit=1) if "  " in text
                          else (text, "", ""))
        if re.match(r"-\w ", text):
            flag, _, what = text.partition(" ")
            options.append((flag, what[:1].upper() + what[1:]))
        elif command_form.fullmatch(left):
            commands.append((left, right))
        elif commands:
            sys.exit("make-manpage: cannot place this line of docstore --help: " + text)
        else:
            prose.append(text)

    page = Page()
    header(page, "docstore", args.version, "docstore --help")
    page.request(".SH NAME")
    page.text("docstore - shell of the document store that the quorvel server keeps its data in")
    page.request(".SH SYNOPSIS")
    page.synopsis(lines[0].strip())
    # A flag of the synopsis without a line of its own is described by the
    # sentence of the prose that names it.
    sentences = re.split(r"(?<=\.) ", " ".join(prose))
    for flag in re.findall(r"\[(-\w)\]", lines[0]):
        if flag not in (f for f, _ in options):
            named = [t for t in sentences if re.search(r"(^|\s)%s(\s|$)" % re.escape(flag), t)]
            if not named:
                sys.exit("make-manpage: docstore --help does not describe " + flag)
            options.append((flag, " ".join(named)))
    page.request(".SH DESCRIPTION")
    page.request(".PP")
    page.text("docstore opens the store directory DIR and runs one COMMAND on it.")
    if prose:
        page.request(".PP")
        for text in prose:
            page.text(text)
    if options:
        page.request(".SH OPTIONS")
        for flag, what in options:
            page.tagged(flag, "B", what)
        page.request(".TP")
        page.out.append("\\fB\\-\\-help\\fR")
        page.text("Prints the usage text and exits.")
    page.request(".SH COMMANDS")
    for form, what in commands:
        for k, alternative in enumerate(form.split(" | ")):
            page.request(".TP" if k == 0 else ".TQ")
            word, _, arguments = alternative.partition(" ")
            page.out.append("\\fB%s\\fR" % escape(word, code=True) + "".join(
                " \\fI%s\\fR" % escape(a, code=True) for a in arguments.split()))
        if what:
            page.text(what)
    footer(page, args.see_also, [])
    return page.render()


def main():
    parser = argparse.ArgumentParser(description="Writes a manual page from a help text.")
    parser.add_argument("page", choices=["quorvel", "docstore"])
    parser.add_argument("--description")
    parser.add_argument("--options")
    parser.add_argument("--program")
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--see-also", action="append", default=[])
    parser.add_argument("--examples-dir")
    args = parser.parse_args()
    if args.page == "quorvel" and not (args.description and args.options):
        parser.error("quorvel wants --description and --options")
    if args.page == "docstore" and not args.program:
        parser.error("docstore wants --program")
    text = quorvel_page(args) if args.page == "quorvel" else docstore_page(args)
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
