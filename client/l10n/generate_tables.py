#!/usr/bin/env python3
"""Generates the message tables, the AppLocalizations accessors and the key constants from the
table sources.

Usage: generate_tables.py <tables dir> <output dir>

Each source, tables/messages_<locale>.json, maps a message key to its message: a text, or
for a message with arguments an object. The en source defines the key set and each key's
arguments ("args": names, ":int" marks an integer); its objects hold "text", or for a plural
message the forms "one" and "other". The other sources hold a subset of the keys: a text
for plain and argument messages, a text or an object of forms (one, few, many, other) for a
plural message. A key or form the en source does not know, a placeholder "{n}" that is not
one of the accessor's arguments, or a plural without its "other" form fails the build.
"""
import json
import os
import re
import sys

LOCALES = [("en", "en"), ("ja", "ja"), ("ru", "ru"), ("zh_CN", "zh")]
FORMS = ("one", "few", "many", "other")
PLACEHOLDER = re.compile(r"\{(\d+)\}")


def fail(message):
    sys.stderr.write("generate_tables: " + message + "\n")
    sys.exit(1)


def c_string(text):
    if text is None:
        return "nullptr"
    out = ['"']
    for ch in text.encode("utf-8"):
        c = chr(ch)
        if c == '"' or c == "\\":
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif ch < 0x20 or ch >= 0x7F:
            # Octal escapes end after three digits, so a following digit cannot join them.
            out.append("\\%03o" % ch)
        elif c == "?":
            out.append("\\?")
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def placeholders(text):
    return {int(n) for n in PLACEHOLDER.findall(text)}


def check_placeholders(locale, key, text, argc, plural_form=None):
    found = placeholders(text)
    allowed = set(range(argc))
    if not found <= allowed:
        fail("%s: %s: placeholder %s is not an argument" % (locale, key, sorted(found - allowed)))
    # A plural's English one form is a fixed text with the digit; every other message
    # inserts each of its arguments.
    if plural_form == "one" and locale == "en":
        return
    if found != allowed:
        fail("%s: %s: the message leaves out argument %s" % (locale, key, sorted(allowed - found)))


def read(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main():
    src, out = sys.argv[1], sys.argv[2]
    en = read(os.path.join(src, "messages_en.json"))
    keys = sorted(en.keys(), key=lambda k: k.encode("utf-8"))
    if list(en.keys()) != keys:
        fail("messages_en.json: keys are not in ascending code order")
    info = {}
    for key in keys:
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", key):
            fail("en: %s is not a key name" % key)
        value = en[key]
        if isinstance(value, str):
            info[key] = ("plain", [])
            check_placeholders("en", key, value, 0)
            continue
        args = []
        for a in value.get("args", []):
            name, _, kind = a.partition(":")
            args.append((name, "int" if kind == "int" else "text"))
        if "text" in value:
            info[key] = ("args", args)
            check_placeholders("en", key, value["text"], len(args))
        elif "one" in value and "other" in value:
            if len(args) != 1 or args[0][1] != "int":
                fail("en: %s: a plural message takes one integer" % key)
            info[key] = ("plural", args)
            for form in ("one", "other"):
                check_placeholders("en", key, value[form], 1, form)
        else:
            fail("en: %s: neither a text nor plural forms" % key)

    tables = {}
    for locale, _ in LOCALES:
        data = read(os.path.join(src, "messages_%s.json" % locale))
        if list(data.keys()) != sorted(data.keys(), key=lambda k: k.encode("utf-8")):
            fail("messages_%s.json: keys are not in ascending code order" % locale)
        rows = {}
        for key, value in data.items():
            if key not in info:
                fail("%s: %s is not a key of the en table" % (locale, key))
            kind, args = info[key]
            if kind == "plural":
                forms = {"other": value} if isinstance(value, str) else {f: t for f, t in value.items() if f != "args"}
                if "other" not in forms or set(forms) - set(FORMS):
                    fail("%s: %s: plural forms must be of %s with other" % (locale, key, FORMS))
                for form, text in forms.items():
                    check_placeholders(locale, key, text, 1, form)
                rows[key] = forms
            else:
                if not isinstance(value, str):
                    if "text" not in value:
                        fail("%s: %s: not a text" % (locale, key))
                    value = value["text"]
                check_placeholders(locale, key, value, len(args))
                rows[key] = {"other": value}
        tables[locale] = rows

    os.makedirs(out, exist_ok=True)
    write_tables(os.path.join(out, "messages_all.cpp"), keys, info, tables)
    write_header(os.path.join(out, "app_localizations.h"), keys, info)
    write_accessors(os.path.join(out, "app_localizations.cpp"), keys, info)
    write_key_names(os.path.join(out, "text_keys.h"), keys)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


HEAD = "// Generated by client/l10n/generate_tables.py from client/l10n/tables; do not edit.\n"
KINDS = {"plain": "Kind::Plain", "args": "Kind::Arguments", "plural": "Kind::Plural"}


def write_tables(path, keys, info, tables):
    lines = [HEAD, '#include "client/l10n/tables/messages.h"', "", "namespace zup::l10n::tables {", ""]
    lines.append("const int kKeyCount = %d;" % len(keys))
    lines.append("const KeyInfo kKeys[] = {")
    for key in keys:
        kind, args = info[key]
        lines.append("    {%s, %s, %d}," % (c_string(key), KINDS[kind], len(args)))
    lines.append("};")
    for locale, _ in LOCALES:
        rows = tables[locale]
        lines.append("")
        lines.append("static const RawMessage kMessages_%s[] = {" % locale)
        for key in keys:
            forms = rows.get(key)
            if forms is None:
                lines.append("    {nullptr, nullptr, nullptr, nullptr},")
            else:
                lines.append("    {%s}," % ", ".join(c_string(forms.get(f)) for f in ("other", "one", "few", "many")))
        lines.append("};")
    lines.append("")
    lines.append("const TableSource kTables[] = {")
    for locale, language in LOCALES:
        lines.append("    {%s, %s, kMessages_%s, %d}," % (c_string(locale), c_string(language), locale, len(tables[locale])))
    lines.append("};")
    lines.append("const int kTableCount = %d;" % len(LOCALES))
    lines.append("")
    lines.append("}  // namespace zup::l10n::tables")
    write_if_changed(path, "\n".join(lines) + "\n")


# Keys that are C++ keywords get an underscore after their accessor's name.
CXX_KEYWORDS = {"auto", "delete", "default", "export", "new", "this", "switch", "case", "class", "private",
                "public", "protected", "operator", "template", "typename", "union", "do", "for", "if", "else",
                "while", "return", "break", "continue", "goto", "try", "catch", "throw", "static", "const",
                "inline", "friend", "virtual", "register", "extern", "signed", "unsigned", "void", "int",
                "char", "short", "long", "float", "double", "bool", "true", "false", "and", "or", "not",
                "xor", "namespace", "using", "enum", "struct", "volatile", "mutable", "explicit", "sizeof",
                "typedef", "asm", "concept", "requires"}


def accessor(key):
    return key + "_" if key in CXX_KEYWORDS else key


def signature(args):
    return ", ".join(("qint64 %s" if kind == "int" else "const QString& %s") % accessor(name) for name, kind in args)


def write_header(path, keys, info):
    lines = [HEAD,
             "// Every text of the client by message key: a getter per plain text, a method per text",
             "// with arguments. The instances hold nothing; each text is that of the latest load.",
             "#pragma once", "", "#include <QString>", "", '#include "client/l10n/locale.h"', "",
             "namespace zup::l10n {", "",
             "class AppLocalizations {", " public:",
             "  // Loads the locale's table (once per process) and makes it current; see l10n.h.",
             "  static AppLocalizations load(const Locale& locale);",
             "  // The instance of the latest load; throws std::logic_error before the first one.",
             "  static AppLocalizations current();", ""]
    for key in keys:
        kind, args = info[key]
        lines.append("  QString %s(%s) const;" % (accessor(key), signature(args)))
    lines += ["};", "", "}  // namespace zup::l10n"]
    write_if_changed(path, "\n".join(lines) + "\n")


def write_accessors(path, keys, info):
    lines = [HEAD, '#include "client/l10n/app_localizations.h"', "",
             '#include "client/l10n/l10n.h"', "", "namespace zup::l10n {", ""]
    for index, key in enumerate(keys):
        kind, args = info[key]
        if kind == "plain":
            body = "return detail::keyText(%d, {});" % index
        elif kind == "plural":
            body = "return detail::pluralText(%d, %s);" % (index, accessor(args[0][0]))
        else:
            parts = ", ".join(accessor(name) if k == "text" else "QString::number(%s)" % accessor(name) for name, k in args)
            body = "return detail::keyText(%d, {%s});" % (index, parts)
        lines.append("QString AppLocalizations::%s(%s) const { %s }" % (accessor(key), signature(args), body))
    lines += ["", "}  // namespace zup::l10n"]
    write_if_changed(path, "\n".join(lines) + "\n")


def write_key_names(path, keys):
    lines = [HEAD,
             "// The message keys as named constants, for code that hands a key on to be looked up later",
             "// (notices, dialogs built elsewhere): a misspelt key fails the build. Plain C++, no Qt.",
             "#pragma once", "", "namespace zup::l10n::key {", ""]
    for key in keys:
        lines.append("inline constexpr char %s[] = %s;" % (accessor(key), c_string(key)))
    lines += ["", "}  // namespace zup::l10n::key"]
    write_if_changed(path, "\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
