#!/usr/bin/env python3
"""Sorts the replies the simulated peers served during the tests (written by peer-sim into the
folder named by QUORVEL_FUZZ_SEEDS) into seed folders of the fuzz targets.

    fuzz-seeds.py DUMP_DIR OUT_DIR

Each target gets OUT_DIR/<target>/<hash>: the input in the target's form (a leading selector byte
where the target has one, then the text)."""
import hashlib
import json
import os
import re
import sys

# the record classes in the order of records_fuzz.cpp's kReaders
RECORD_CLASS = {
    "EnviaSecao": [0], "EnviaGrupo": [1], "EnviaFrete": [2], "EnviaFreteRaio": [3], "EnviaBanner": [4],
    "EnviaCupomDesconto": [5], "EnviaFabricante": [6], "EnviaGrupoAcompanhamento": [7],
    "EnviaParametro": [8], "EnviaPessoa": [9], "RecebePessoa": [9], "EnviaProduto": [11],
    "RecebePedido": [15],
}
NESTED_CLASSES = {9: [10], 11: [12, 13, 14], 15: [16, 17]}

# worker_replies_fuzz.cpp: (reader, record class) for the replies of each exchange
LIST_CLASS = {"EnviaSecao": 0, "EnviaGrupo": 1, "EnviaFrete": 2, "EnviaFreteRaio": 3, "EnviaBanner": 4,
              "EnviaCupomDesconto": 5, "EnviaFabricante": 6, "EnviaGrupoAcompanhamento": 7,
              "EnviaPessoa": 8, "EnviaProduto": 9}
WORKER = {"EnviaFormaPagamento": 1, "EnviaVendedor": 1, "pos:productgroups": 2, "pos:products": 3,
          "RecebePedido": 4, "RecebeTelevendas": 5, "pos:sales": 6}

DATE = re.compile(rb'\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?')


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def nested_lists(value):
    if isinstance(value, dict):
        for v in value.values():
            if isinstance(v, dict) and "listHelper" in v:
                yield v
            yield from nested_lists(v)
    elif isinstance(value, list):
        for v in value:
            yield from nested_lists(v)


def main():
    dump, out = sys.argv[1], sys.argv[2]
    written = {}

    def put(target, data):
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
        written[target] = written.get(target, 0) + 1

    for name in sorted(os.listdir(dump)):
        m = re.match(r"(web|pos)-(.+)-[0-9a-f]{16}\.json$", name)
        if not m:
            continue
        service, resource = m.group(1), m.group(2).replace("_", "/")
        raw = open(os.path.join(dump, name), "rb").read()
        put("toolkit_fuzz", raw)
        for sel in (0, 7):
            put("reply_stream_fuzz", bytes([sel]) + raw)
        for d in DATE.findall(raw):
            put("datetime_fuzz", d)
        try:
            body = json.loads(raw)
        except ValueError:
            continue
        if service == "web":
            if not isinstance(body, dict) or "data" not in body or body["data"] is None:
                continue
            data = compact(body["data"])
            key = resource
        else:
            data = compact(body)
            key = "pos:" + resource
        put("toolkit_fuzz", data)
        for cls in RECORD_CLASS.get(key, []):
            put("records_fuzz", bytes([cls]) + data)
            for lst in nested_lists(body.get("data") if service == "web" else body):
                for n in NESTED_CLASSES.get(cls, []):
                    put("records_fuzz", bytes([n]) + compact(lst))
        if key in LIST_CLASS:
            put("worker_replies_fuzz", bytes([0, LIST_CLASS[key]]) + data)
        if key in WORKER:
            put("worker_replies_fuzz", bytes([WORKER[key], 0]) + data)
    for t in sorted(written):
        print(f"{t}: {written[t]} seeds")


if __name__ == "__main__":
    main()
