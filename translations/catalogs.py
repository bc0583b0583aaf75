#!/usr/bin/env python3
"""Extracts the library's translatable texts into the catalogs, and checks
that every shipped catalog translates every text of the code.

  catalogs.py update   --lupdate LUPDATE --src SRC_DIR --work DIR TS...
  catalogs.py check    --lupdate LUPDATE --src SRC_DIR --work DIR TS...
  catalogs.py selftest --lupdate LUPDATE --work DIR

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
    names = sorted(os.path.relpath(os.path.join(d, n), src_dir)
                   for d, _, files in os.walk(src_dir) for n in files if n.endswith(SOURCE_SUFFIXES))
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
        target = os.path.join(stage_dir, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, 'w', encoding='utf-8') as f:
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


def messages(ts):
    root = ET.parse(ts).getroot()
    return {(c.findtext('name'), m.findtext('source'))
            for c in root.iter('context') for m in c.iter('message')}


def check(lupdate, src_dir, work_dir, ts_files):
    """Merges the code's texts into copies of the shipped catalogs (a text
    the code has and a catalog lacks comes out unfinished). Returns every
    problem found, and the catalog texts the code no longer has."""
    stage_dir = os.path.join(work_dir, 'sources')
    problems = stage_sources(src_dir, stage_dir)
    copies = []
    for ts in ts_files:
        copy = os.path.join(work_dir, os.path.basename(ts))
        shutil.copyfile(ts, copy)
        copies.append(copy)
    problems += run_lupdate(lupdate, stage_dir, copies)
    stale = []
    for ts, copy in zip(ts_files, copies):
        problems += catalog_problems(copy)
        stale += ['%s: [%s] "%s"' % ((os.path.basename(ts),) + m)
                  for m in sorted(messages(ts) - messages(copy))]
    return problems, stale


SELFTEST_HEADER = r'''#include <QCoreApplication>
namespace LumDemoIds {
enum : int { First = 1 };
}
class LumDemoPrivate
{
    Q_DECLARE_TR_FUNCTIONS(LumDemo)
public:
    QString texts(const char *name);
};
'''

SELFTEST_SOURCE = r'''#include "lumdemo_p.h"
#define LUM_TR(text) QCoreApplication::translate("LumDemo", text)
QString LumDemoPrivate::texts(const char *name)
{
    return tr("Private text %1") + LUM_TR("Macro text")
        + QCoreApplication::translate("LumDemo", "Plain text")
        + QCoreApplication::translate("LumDemo", name);
}
'''

SELFTEST_CATALOG = '''<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>LumDemo</name>
    <message><source>Private text %1</source><translation>Privater Text %2</translation></message>
    <message><source>Macro text</source><translation>Makrotext</translation></message>
</context>
</TS>
'''


def selftest(lupdate, work_dir):
    """The check must see through the macros and the enum base type, and
    report exactly the three faults planted here."""
    src_dir = os.path.join(work_dir, 'src')
    os.makedirs(src_dir, exist_ok=True)
    for name, text in (('lumdemo_p.h', SELFTEST_HEADER), ('lumdemo.cpp', SELFTEST_SOURCE)):
        with open(os.path.join(src_dir, name), 'w', encoding='utf-8') as f:
            f.write(text)
    ts = os.path.join(work_dir, 'lumdemo_de.ts')
    with open(ts, 'w', encoding='utf-8') as f:
        f.write(SELFTEST_CATALOG)
    found, stale = check(lupdate, src_dir, os.path.join(work_dir, 'check'), [ts])
    # A text lupdate missed would leave its translation behind as stale.
    found += ['stale: ' + line for line in stale]
    expected = [
        'lumdemo.cpp:7: translate() without literal context and text',
        'lumdemo_de.ts: [LumDemo] "Private text %1": placeholders differ from the source text',
        'lumdemo_de.ts: [LumDemo] "Plain text": not translated',
    ]
    if sorted(found) != sorted(expected):
        print('the check reported:\n  ' + '\n  '.join(found))
        print('instead of:\n  ' + '\n  '.join(expected))
        return 1
    print('the check finds every planted fault')
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('command', choices=['update', 'check', 'selftest'])
    parser.add_argument('--lupdate', required=True)
    parser.add_argument('--src')
    parser.add_argument('--work', required=True)
    parser.add_argument('ts', nargs='*')
    args = parser.parse_intermixed_args()

    if args.command == 'selftest':
        return selftest(args.lupdate, args.work)
    if not args.src or not args.ts:
        parser.error('update and check need --src and the catalogs')
    if args.command == 'update':
        stage_dir = os.path.join(args.work, 'sources')
        problems = stage_sources(args.src, stage_dir)
        warnings = run_lupdate(args.lupdate, stage_dir, args.ts)
        for line in problems + warnings:
            print('warning: ' + line, file=sys.stderr)
        return 0

    problems, stale = check(args.lupdate, args.src, args.work, args.ts)
    for line in stale:
        print('note: no longer in the code: ' + line)
    for line in problems:
        print(line)
    if problems:
        print('%d problem(s); run "cmake --build <build> --target lum_update_translations" and translate'
              % len(problems))
        return 1
    print('%d catalog(s) translate every text' % len(args.ts))
    return 0


if __name__ == '__main__':
    sys.exit(main())
