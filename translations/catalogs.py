#!/usr/bin/env python3
"""Extracts the library's translatable texts into the catalogs, and checks
that every shipped catalog translates every text of the code.

  catalogs.py update --lupdate LUPDATE --src SRC_DIR --work DIR TS...
  catalogs.py check  --lupdate LUPDATE --src SRC_DIR --work DIR TS...

lupdate does not expand macros, and the sources wrap translate() in small
per-file macros such as
    #define LUM_TR(text) QCoreApplication::translate("LumAr", text)
so the sources are first copied with those macros written out; lupdate then
runs on the copies. The English catalog (name ending in "_en.ts") holds the
plural forms only, as the source texts are English already.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

SOURCE_SUFFIXES = ('.cpp', '.h')
TRANSLATE_MACRO = re.compile(
    r'^[ \t]*#[ \t]*define[ \t]+(\w+)[ \t]*\([ \t]*(\w+)[ \t]*\)[ \t]*'
    r'(QCoreApplication::translate\([ \t]*"[^"]*"[ \t]*,)[ \t]*\2[ \t]*\)[ \t]*$',
    re.MULTILINE)
# A translate() call whose context or text is not a literal is invisible to
# lupdate; it must not slip through unnoticed.
TRANSLATE_CALL = re.compile(r'QCoreApplication::translate\(\s*(?!"[^"]*"\s*,\s*")')
PLACEHOLDER = re.compile(r'%(L?)(\d{1,2})')
LUPDATE_WARNING = re.compile(r'^\S+:\d+: ', re.MULTILINE)


# lupdate's parser loses track of the enclosing classes after an enum with
# an underlying type ("enum : int {"), and then files texts under the wrong
# context; the type is irrelevant to it.
ENUM_BASE = re.compile(r'\benum(\s+(?:class|struct)\s+\w+|\s+\w+)?\s*:\s*[\w:]+(\s*\{)')


def expand_macros(text, macros):
    """Blanks the macro definitions (keeping line numbers), writes out every
    use of them, and drops enum base types."""
    text = TRANSLATE_MACRO.sub('', text)
    text = ENUM_BASE.sub(lambda m: 'enum' + (m.group(1) or '') + m.group(2), text)
    for name, call in macros.items():
        text = re.sub(r'\b%s\(' % re.escape(name), call + ' ', text)
    return text


def stage_sources(src_dir, stage_dir):
    if os.path.isdir(stage_dir):
        shutil.rmtree(stage_dir)
    os.makedirs(stage_dir)
    names = sorted(n for n in os.listdir(src_dir) if n.endswith(SOURCE_SUFFIXES))
    texts = {}
    for name in names:
        with open(os.path.join(src_dir, name), encoding='utf-8') as f:
            texts[name] = f.read()
    header_macros = {}
    for name, text in texts.items():
        if name.endswith('.h'):
            header_macros.update({m.group(1): m.group(3) for m in TRANSLATE_MACRO.finditer(text)})
    problems = []
    for name, text in texts.items():
        macros = dict(header_macros)
        macros.update({m.group(1): m.group(3) for m in TRANSLATE_MACRO.finditer(text)})
        staged = expand_macros(text, macros)
        for m in TRANSLATE_CALL.finditer(staged):
            line = staged.count('\n', 0, m.start()) + 1
            problems.append('%s:%d: translate() without literal context and text' % (name, line))
        with open(os.path.join(stage_dir, name), 'w', encoding='utf-8') as f:
            f.write(staged)
    return problems


def run_lupdate(lupdate, stage_dir, ts_files):
    """Runs lupdate on the staged sources for each catalog; returns the
    extraction warnings it printed."""
    warnings = []
    for ts in ts_files:
        args = [lupdate, '-silent', '-no-obsolete', '-locations', 'none', '-source-language', 'en']
        if ts.endswith('_en.ts'):
            args.append('-pluralonly')
        args += [stage_dir, '-ts', ts]
        result = subprocess.run(args, capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit('lupdate failed for %s:\n%s%s' % (ts, result.stdout, result.stderr))
        output = result.stdout + result.stderr
        warnings += [line for line in output.splitlines() if LUPDATE_WARNING.match(line)]
    return warnings


def placeholders(text):
    return sorted(set(n for _, n in PLACEHOLDER.findall(text or '')))


def catalog_problems(ts):
    """Texts of a catalog that have no usable translation."""
    problems = []
    root = ET.parse(ts).getroot()
    for context in root.iter('context'):
        context_name = context.findtext('name')
        for message in context.iter('message'):
            source = message.findtext('source') or ''
            translation = message.find('translation')
            where = '%s: [%s] "%s"' % (os.path.basename(ts), context_name, source)
            if translation is None or translation.get('type') in ('unfinished', 'vanished', 'obsolete'):
                problems.append(where + ': not translated')
                continue
            forms = [f.text for f in translation.iter('numerusform')] if message.get('numerus') == 'yes' \
                else [translation.text]
            if not forms or any(not f for f in forms):
                problems.append(where + ': empty translation')
            elif any(placeholders(f) != placeholders(source) for f in forms):
                problems.append(where + ': placeholders differ from the source text')
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('command', choices=['update', 'check'])
    parser.add_argument('--lupdate', required=True)
    parser.add_argument('--src', required=True)
    parser.add_argument('--work', required=True)
    parser.add_argument('ts', nargs='+')
    args = parser.parse_args()

    stage_dir = os.path.join(args.work, 'sources')
    problems = stage_sources(args.src, stage_dir)
    if args.command == 'update':
        warnings = run_lupdate(args.lupdate, stage_dir, args.ts)
        for line in problems + warnings:
            print('warning: ' + line, file=sys.stderr)
        return 0

    # Merge the code's texts into copies of the shipped catalogs: a text the
    # code has and a catalog lacks comes out unfinished.
    copies = []
    for ts in args.ts:
        copy = os.path.join(args.work, os.path.basename(ts))
        shutil.copyfile(ts, copy)
        copies.append(copy)
    problems += run_lupdate(args.lupdate, stage_dir, copies)
    for copy in copies:
        problems += catalog_problems(copy)
    for line in problems:
        print(line)
    if problems:
        print('%d problem(s); run "cmake --build <build> --target lum_update_translations" and translate'
              % len(problems))
        return 1
    print('%d catalog(s) translate every text' % len(copies))
    return 0


if __name__ == '__main__':
    sys.exit(main())
