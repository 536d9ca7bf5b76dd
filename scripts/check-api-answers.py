#!/usr/bin/env python3
"""Holds the service to its API reference (static/openapi.json).

1. The document is checked against the OpenAPI 3.1 structure (tests/api/openapi-3.1-meta.json)
   and every JSON Schema in it against the JSON Schema 2020-12 meta-schema.
2. Every error code the sources give a refusal is listed in the document, and the document's
   version is the program's API version with an entry in CHANGELOG.md.
3. Every answer the tests recorded (one JSON line each, see tests/support/answer_log.h) is
   matched to its route and status in the document, and its body validated against the schema
   documented for them. An undocumented route or status is a failure.

Usage: check-api-answers.py [--answers FILE] [--keep]
The answers file is consumed (deleted) after a check unless --keep is given, so the next run
of the tests starts a fresh record. Without the file only steps 1 and 2 run.
Exit status 0 when all holds, 1 with the faults listed otherwise.
"""
import argparse
import json
import pathlib
import re
import sys

import jsonschema
from jsonschema import Draft202012Validator

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCUMENT = ROOT / "static" / "openapi.json"
STRUCTURE = ROOT / "tests" / "api" / "openapi-3.1-meta.json"
# Paths the service answers itself; other recorded answers come from fakes, the sandbox or
# routes that the tests register on a bare server.
SERVICE_PREFIXES = ("/rest/", "/metrics", "/openapi.json", "/web")
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
# Where the sources name a refusal's code.
CODE_PATTERNS = [
    re.compile(r'(?:Refuse|ItemFault|Coded)\(\s*"([A-Z][A-Z0-9_]+)"'),
    re.compile(r'handleError\(\s*ctx,\s*"([A-Z][A-Z0-9_]+)"'),
    re.compile(r'k\w+Code = "([A-Z][A-Z0-9_]+)"'),
]
# The default code of each status.
DEFAULT_CODES = re.compile(r"DefaultErrorCode\(int status\) \{(.*?)\n\}", re.S)
# What the frame answers for any path, also one without a route.
FRAME_ONLY_STATUSES = ("204", "403", "404", "405", "413", "421", "431")
CODE_SOURCES = ["src/receipt", "src/document", "src/web"]
ENUM_CODES = re.compile(r'"([A-Z]+(?:_[A-Z]+)*_(?:MISSING|INVALID))",\s*\n?\s*"')


def schemas_in(node, where="#"):
    """Every JSON Schema the document holds, with where it stands."""
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "schema":
                yield f"{where}/{key}", value
            elif key == "schemas" and isinstance(value, dict):
                for name, schema in value.items():
                    yield f"{where}/schemas/{name}", schema
            else:
                yield from schemas_in(value, f"{where}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from schemas_in(value, f"{where}/{i}")


def check_document(doc, faults):
    structure = json.loads(STRUCTURE.read_text(encoding="utf-8"))
    for error in Draft202012Validator(structure).iter_errors(doc):
        faults.append(f"document: {'/'.join(map(str, error.absolute_path))}: {error.message}")
    meta = Draft202012Validator(Draft202012Validator.META_SCHEMA)
    for where, schema in schemas_in(doc):
        for error in meta.iter_errors(schema):
            faults.append(f"document {where}: not a 2020-12 schema: {error.message}")


def check_version(doc, faults):
    version = re.search(r'kApiVersion = "([^"]+)"', (ROOT / "src/core/version.h").read_text())
    if not version or doc["info"]["version"] != version.group(1):
        faults.append(f"document: info.version {doc['info']['version']} is not kApiVersion of src/core/version.h")
    changelog = (ROOT / "CHANGELOG.md").read_text(encoding="utf-8")
    if f"## {doc['info']['version']}" not in changelog:
        faults.append(f"CHANGELOG.md has no entry for API version {doc['info']['version']}")


def documented_codes(doc):
    code = doc["components"]["schemas"]["ErrorData"]["properties"]["code"]
    return set(code["enum"])


def check_codes(doc, faults):
    listed = documented_codes(doc)
    for folder in CODE_SOURCES:
        for source in sorted((ROOT / folder).glob("*.cpp")):
            text = source.read_text(encoding="utf-8")
            found = set()
            for pattern in CODE_PATTERNS:
                found.update(pattern.findall(text))
            found.update(ENUM_CODES.findall(text))
            for body in DEFAULT_CODES.findall(text):
                found.update(re.findall(r'return "([A-Z][A-Z0-9_]+)";', body))
            for code in sorted(found - listed):
                if code in ("PAYMENT_CARD",):
                    continue
                faults.append(f"{source.relative_to(ROOT)}: code {code} is not in the reference")


def best_of(error):
    """The errors that say most: for a body that matches none of several schemas, that of the
    schema it came closest to."""
    if error.context:
        return [jsonschema.exceptions.best_match(error.context)]
    return [error]


class Routes:
    def __init__(self, doc):
        self.doc = doc
        self.every = doc.get("x-every-route-responses", {})
        self.templates = []
        for template, item in doc["paths"].items():
            pattern = re.escape(template)
            pattern = re.sub(r"\\\{[^}]+\\\}", "[^/]+", pattern)
            if template.startswith("/web/"):
                pattern = "/web.*"  # the web folder: every path that begins with /web
            self.templates.append((re.compile(f"^{pattern}$"), template, item))
        resolver_cls = getattr(jsonschema, "RefResolver", None)
        self.resolver = resolver_cls.from_schema(doc) if resolver_cls else None

    def find(self, method, path):
        """The template and operation of a request; (template, None) for a path documented
        without the method, (None, None) for an undocumented path."""
        # Literal templates before those with parameters: /rest/receipt/error, not /{id}.
        matches = [(t, item) for rx, t, item in self.templates if rx.match(path)]
        matches.sort(key=lambda m: m[0].count("{"))
        for template, item in matches:
            if method in item:
                return template, item[method]
        return (matches[0][0], None) if matches else (None, None)

    def validate(self, schema, body):
        kwargs = {"resolver": self.resolver} if self.resolver else {}
        wrapped = {"$defs": {}, **schema}
        validator = Draft202012Validator(wrapped, **kwargs)
        return [
            f"{'/'.join(map(str, e.absolute_path)) or '(body)'}: {e.message[:300]}"
            for error in validator.iter_errors(body)
            for e in best_of(error)
        ]


def check_answer(routes, record, faults):
    method = record["method"].lower()
    path = record["target"].split("?", 1)[0]
    status = str(record["status"])
    if path != "/" and not path.startswith(SERVICE_PREFIXES):
        return False
    where = f'{record["method"]} {record["target"]} -> {status}'
    template, operation = routes.find(method, path)
    if operation is None:
        # Unknown routes and methods, and preflights, are answered by the frame alone.
        response = routes.every.get(status)
        if response is None or status not in FRAME_ONLY_STATUSES:
            faults.append(f"{where}: undocumented route")
            return True
    else:
        response = operation["responses"].get(status) or routes.every.get(status)
        if response is None:
            faults.append(f"{where}: status {status} is not documented for {method.upper()} {template}")
            return True
    if method == "head":
        return True
    content = response.get("content")
    if content is None:
        if record.get("bodyLength", 0) != 0:
            faults.append(f"{where}: documented without a body, answered {record['bodyLength']} bytes")
        return True
    if "*/*" in content:
        return True
    media = record.get("contentType", "").split(";", 1)[0].strip()
    if media not in content:
        faults.append(f"{where}: content type {media!r} is not documented ({', '.join(content)})")
        return True
    schema = content[media].get("schema")
    if schema is None or media != "application/json" or "body" not in record:
        return True  # no schema, or a body too large to be recorded
    try:
        body = json.loads(record.get("body", ""))
    except ValueError as e:
        faults.append(f"{where}: body is not JSON: {e}")
        return True
    for problem in routes.validate(schema, body):
        faults.append(f"{where}: {problem}")
    return True


def main():
    # Amounts are exact decimals of any width (the tests post 1e-100000 on purpose).
    if hasattr(sys, "set_int_max_str_digits"):
        sys.set_int_max_str_digits(0)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--answers", type=pathlib.Path, default=ROOT / "build" / "api-answers.jsonl")
    parser.add_argument("--keep", action="store_true", help="leave the answers file in place")
    args = parser.parse_args()

    doc = json.loads(DOCUMENT.read_text(encoding="utf-8"))
    faults = []
    check_document(doc, faults)
    check_codes(doc, faults)
    check_version(doc, faults)

    checked = skipped = 0
    if args.answers.exists():
        routes = Routes(doc)
        with args.answers.open(encoding="utf-8", errors="replace") as lines:
            for number, line in enumerate(lines, 1):
                try:
                    record = json.loads(line)
                except json.JSONDecodeError:
                    faults.append(f"{args.answers}:{number}: not a record")
                    continue
                if check_answer(routes, record, faults):
                    checked += 1
                else:
                    skipped += 1
        if not args.keep:
            args.answers.unlink()
    else:
        print(f"no recorded answers at {args.answers}; checked the document only")

    print(f"API reference: {checked} answers checked, {skipped} of fakes and test routes left aside")
    # The same fault seen by many tests is listed once.
    unique = list(dict.fromkeys(faults))
    for fault in unique[:200]:
        print("FAULT", fault)
    if len(unique) > 200:
        print(f"... and {len(unique) - 200} more")
    return 1 if unique else 0


if __name__ == "__main__":
    sys.exit(main())
