"""Finds the classes, structs, unions and enums a C++ file defines or only
declares (forward declarations) at namespace scope, by qualified name.

This is a token scanner, not a parser: it drops comments, literals and
preprocessor lines, follows namespaces, linkage blocks and braces, and looks
at namespace scope only. Whatever sits inside a class, a function or any
other braces (nested classes, friend declarations, local declarations) is
skipped, as are anonymous namespaces, whose names never leave their file.
A declaration is exactly "class X;", "struct X;", "union X;",
"template <...> class X;" or an opaque "enum [class] X [: type];".
"""

import re

_TOKEN = re.compile(
    r"""
    (?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>(?:u8|[uUL])?R"(?P<delimiter>[^()\\\s]{0,16})\(.*?\)(?P=delimiter)")
  | (?P<string>(?:u8|[uUL])?"(?:\\.|[^"\\\n])*")
  | (?P<char>(?:u8|[uUL])?'(?:\\.|[^'\\\n])*')
  | (?P<number>\.?\d(?:[\w.]|'(?=\w)|[eEpP][+-])*)
  | (?P<word>[A-Za-z_]\w*)
  | (?P<scope>::)
  | (?P<space>[ \t\r\f\v]+|\n)
  | (?P<punct>.)
    """,
    re.MULTILINE | re.DOTALL | re.VERBOSE,
)

_DROPPED = ("directive", "comment", "space")
_LITERALS = ("raw", "string", "char", "number")
_CLASS_KEYS = ("class", "struct", "union")
# Attributes that may stand between the class key and the name.
_ATTRIBUTE_CALLS = ("alignas", "__attribute__", "__declspec")


def tokenize(text):
    """The tokens of `text` without comments, blanks and preprocessor lines;
    every literal becomes the one token '""'."""
    tokens = []
    for match in _TOKEN.finditer(text):
        kind = match.lastgroup
        if kind == "delimiter":  # the inner group of a raw string
            kind = "raw"
        if kind in _DROPPED:
            continue
        tokens.append('""' if kind in _LITERALS else match.group())
    return tokens


def _is_word(token):
    return token[0].isalpha() or token[0] == "_"


def _skip_group(tokens, i, opening, closing):
    """From tokens[i] == opening, the index past its matching closing token."""
    depth = 0
    while i < len(tokens):
        if tokens[i] == opening:
            depth += 1
        elif tokens[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def _skip_attributes(tokens, i):
    while i < len(tokens):
        if tokens[i] == "[" and i + 1 < len(tokens) and tokens[i + 1] == "[":
            i = _skip_group(tokens, i, "[", "]")
        elif tokens[i] in _ATTRIBUTE_CALLS and i + 1 < len(tokens) and tokens[i + 1] == "(":
            i = _skip_group(tokens, i + 1, "(", ")")
        else:
            return i
    return i


def _class_head(tokens, i, definitions, declarations, qualify):
    """tokens[i] is a class key or 'enum' at namespace scope. Records a
    definition or a declaration; returns the index to go on from, which is
    that of the '{' of a definition's body."""
    is_enum = tokens[i] == "enum"
    i += 1
    if is_enum and i < len(tokens) and tokens[i] in ("class", "struct"):
        i += 1
    i = _skip_attributes(tokens, i)
    words = []
    while i < len(tokens) and (_is_word(tokens[i]) or tokens[i] == "::"):
        words.append(tokens[i])
        i += 1
    if not words or "::" in words:
        return i  # anonymous, or a member of another scope
    # A macro may stand before the name, "final" after it.
    name = words[-2] if words[-1] == "final" and len(words) > 1 else words[-1]
    following = tokens[i] if i < len(tokens) else ""
    if following == ";" and len(words) == 1:
        declarations.append(qualify(name))
        return i + 1
    if following not in (":", "{"):
        # "<": a specialization; anything else: the key of an elaborated
        # type in some other declaration ("struct stat info;").
        return i
    end = i
    while end < len(tokens) and tokens[end] not in ("{", ";"):
        end += 1
    if end < len(tokens) and tokens[end] == "{":
        definitions.append(qualify(name))
        return end
    if is_enum and len(words) == 1:  # "enum class X : std::uint8_t;"
        declarations.append(qualify(name))
        return end + 1
    return i


def scan(text):
    """Returns (definitions, declarations): the qualified names ("A::B::X")
    of the types `text` defines, and of those it only declares, at the scope
    of a named namespace (or the global one)."""
    tokens = tokenize(text)
    definitions, declarations = [], []
    # One entry per open brace: the namespace's name (None when anonymous),
    # "" for a linkage block, False for any other braces.
    stack = []

    def qualify(name):
        return "::".join([entry for entry in stack if entry] + [name])

    i = 0
    while i < len(tokens):
        token = tokens[i]
        if token == "}":
            if stack:
                stack.pop()
        elif token == "{":
            stack.append(False)
        elif False in stack:
            pass  # in a class, a function or an initializer: nothing to see
        elif token == "namespace":
            end = i + 1
            parts = []
            while end < len(tokens) and tokens[end] not in ("{", ";", "="):
                if _is_word(tokens[end]) and tokens[end] != "inline":
                    parts.append(tokens[end])
                end += 1
            if end < len(tokens) and tokens[end] == "{":
                stack.append("::".join(parts) if parts else None)
                end += 1
            i = end
            continue
        elif token == "extern" and tokens[i + 1:i + 3] == ['""', "{"]:
            stack.append("")
            i += 3
            continue
        elif (token in _CLASS_KEYS or token == "enum") and None not in stack:
            i = _class_head(tokens, i, definitions, declarations, qualify)
            continue
        i += 1
    return definitions, declarations
