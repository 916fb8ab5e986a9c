#!/usr/bin/env python3
"""Checks the sizes the house style sets: no engine source file (dqapi/)
over 600 lines, and no function of the product (dqapi/, package/,
functions/, tools/) over 60, a function counted from the first line of its
signature to its closing brace. Lambdas and local classes count as part of
the function they are written in.

check_sizes.py SOURCE_DIR
"""
import pathlib
import re
import sys

FILE_LINES_MAX = 600
FUNCTION_LINES_MAX = 60
ENGINE = ["dqapi"]
PRODUCT = ["dqapi", "package", "functions", "tools"]
SUFFIXES = {".c", ".cpp", ".h", ".def"}
# What opens a brace at namespace or class scope without being a function.
NOT_FUNCTION = re.compile(r"\b(namespace|class|struct|union|enum)\b|=\s*$|\bextern\s+""\s*$")


def code_of(text):
    """text with comments, string and character literals and preprocessor
    lines blanked out, newlines kept, so that braces and line numbers stay
    those of the code."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delimiter = ")" + text[i + 2:open_paren] + '"'
            j = text.find(delimiter, open_paren)
            j = n if j < 0 else j + len(delimiter)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        elif c == "#" and text[text.rfind("\n", 0, i) + 1:i].strip() == "":
            # A preprocessor line, with its continuations.
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    j = n
                    break
                if text[k - 1] != "\\":
                    j = k
                    break
                out.append("\n")
                j = k + 1
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def long_functions(path):
    """(first line, lines, signature) of each function over the limit."""
    code = code_of(path.read_text(errors="replace"))
    found = []
    depth = parens = 0
    statement, statement_line = [], None    # the text since the last ; { or } outside a function
    inner = []              # depths of braces opened inside a statement's parentheses
    function_depth = function_start = function_header = None
    line = 1
    for c in code:
        if c == "\n":
            line += 1
        outside = function_depth is None
        if outside and statement_line is None and not c.isspace():
            statement_line = line
        if c == "(":
            parens += 1
        elif c == ")":
            parens -= 1
        if c == "{":
            depth += 1
            if outside and parens > 0:
                inner.append(depth)       # a lambda in a declaration: part of the statement
            elif outside:
                header = " ".join("".join(statement).split())
                if "(" in header and not NOT_FUNCTION.search(header):
                    function_depth, function_start, function_header = depth, statement_line, header[:80]
                statement, statement_line = [], None
        elif c == "}":
            if inner and inner[-1] == depth:
                inner.pop()
            elif function_depth is not None and depth == function_depth:
                lines = line - function_start + 1
                if lines > FUNCTION_LINES_MAX:
                    found.append((function_start, lines, function_header))
                function_depth = None
                statement, statement_line = [], None
            elif outside:
                statement, statement_line = [], None
            depth -= 1
        elif c == ";" and outside and parens == 0:
            statement, statement_line = [], None
        if outside and function_depth is None and c not in "{}":
            statement.append(c)
    return found


def sources(root, folders):
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SUFFIXES and path.is_file():
                yield path


def main():
    root = pathlib.Path(sys.argv[1])
    failures = 0
    for path in sources(root, ENGINE):
        lines = path.read_text(errors="replace").count("\n")
        if lines > FILE_LINES_MAX:
            print(f"FAIL: {path.relative_to(root)} has {lines} lines, more than {FILE_LINES_MAX}")
            failures += 1
    checked = 0
    for path in sources(root, PRODUCT):
        checked += 1
        for start, lines, header in long_functions(path):
            print(f"FAIL: {path.relative_to(root)}:{start}: a function of {lines} lines, more than "
                  f"{FUNCTION_LINES_MAX}: {header}")
            failures += 1
    if checked == 0:
        print(f"FAIL: no sources found under {root}")
        return 1
    if failures == 0:
        print(f"{checked} files: no engine file over {FILE_LINES_MAX} lines, no function over {FUNCTION_LINES_MAX}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
