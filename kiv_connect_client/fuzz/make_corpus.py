#!/usr/bin/env python3
"""Writes the seed corpus of proto_fuzz: one file per class below, holding the class name on
the first line and a JSON value with every field on the second. Run from this folder."""
import json
import os
import sys

import yaml

SCHEMA = os.path.join(os.path.dirname(__file__), "..", "schema")
SEEDS = ["ContactCard", "ContactProfileView", "WebhookSubscription", "BotIntegrationCreated",
         "AvailableBot", "StickerPackView", "SupportTeamView", "ProductNotificationSendResult",
         "DeliveryJournalPage", "PulseEvent", "PulseTlsProbe", "PulseValueThreshold",
         "IncomingWebhookCreated", "CrmDealPage", "CrmCompanyDetails", "CrmConfirmationRequired",
         "CrmVersionConflict", "CrmAccessDenied", "MessengerMessage", "RoomDetails",
         "MessengerEvent", "List<CrmCompanyView>", "CrmEntityKind", "RoomType"]

classes = {}
for fn in sorted(os.listdir(SCHEMA)):
    if fn.endswith(".yaml"):
        with open(os.path.join(SCHEMA, fn), encoding="utf-8") as f:
            for e in (yaml.load(f, Loader=yaml.BaseLoader) or {}).get("classes") or []:
                kind = next(k for k in ("record", "error", "enum") if k in e)
                classes[e[kind]] = e


def value(t, i):
    if t.startswith("list<"):
        return [value(t[5:-1], i)]
    prim = {"int": 40 + i, "real": 1.5 + i, "text": "t%d" % i, "bool": i % 2 == 0,
            "timestamp": "2024-02-29T12:00:%02d.5+03:00" % (i % 60),
            "bytes": "decode('AAEC', 'base64')"}
    if t in prim:
        return prim[t]
    c = classes[t]
    if "values" in c:
        return c["values"][i % len(c["values"])]
    return build(t)


def build(name):
    c = classes[name]
    obj = {"__className__": name}
    for i, item in enumerate(c.get("fields") or []):
        (fname, decl), = item.items()
        obj[fname] = value(decl.split()[0].rstrip("?"), i)
    return obj


out = sys.argv[1] if len(sys.argv) > 1 else "corpus"
os.makedirs(out, exist_ok=True)
for n in SEEDS:
    v = [build(n[5:-1])] if n.startswith("List<") else value(n, 1)
    with open(os.path.join(out, n.replace("<", "_").replace(">", "")), "w", encoding="utf-8") as f:
        f.write(n + "\n" + json.dumps(v, ensure_ascii=False, separators=(",", ":")) + "\n")
