#!/usr/bin/env python3
"""How many JSON values (every object, array and scalar, as the hub's peer-answer budget counts
them) the scheduling services' largest answers hold, in the shapes of tests/fakes/b2s.cpp, beside
their size in bytes; and the count of the same shapes grown to the client's 32 MiB byte bound.
With a folder, each envelope's text is also written there (1.json, 2.json, ...), for
base_json_cost to tell what decoding it holds.
   bench/korvane/answer_values.py [folder]     (prints figures; asserts nothing)"""
import json
import os
import sys

BOUND = 32 << 20


def values(v):
    n = 1
    if isinstance(v, dict):
        n += sum(values(x) for x in v.values())
    elif isinstance(v, list):
        n += sum(values(x) for x in v)
    return n


def envelope(data):
    return {"code": 200, "data": data}


def netstat(n):
    stats = json.dumps({"version": "V2.3.1", "uptime": 864000, "online": 57, "offline": 3, "disable": 1,
                        "short_off_cnt": 4, "long_off_cnt": 2})
    return [{"name": "B:%d" % (100000 + i), "title": "网络%d 某某县应急通信" % i, "stats": stats, "owner": 10000 + i,
             "uptime": 864000, "lastrpt": 1765900000, "updated": 1765900000000 + i, "deleted": 0} for i in range(n)]


def node(i, parent):
    return {"props": {"ip_type": "1", "node_name": "节点SN%08d" % i, "node_type": "1", "online": "1", "worktime": "3h"},
            "serial": "SN%08d" % i, "node_no": i, "parent": parent}


def tree(n):  # a master with n - 1 children, as a field network is laid out
    root = node(1, 0)
    root["children"] = [node(i, 1) for i in range(2, n + 1)]
    return {"netid": "B:1001", "title": "网络", "updated": "2026-12-17 08:00:00", "work_time": "1h 0m", "tree": [root],
            "waif": [], "tree_cnt": 1, "waif_cnt": 0}


def devices(n):
    return {"list": [{"serial": "SN%08d" % i, "stats": 1, "node_type": "1", "network": "B:1001",
                      "created": "2026-12-01 08:00:00"} for i in range(n)],
            "header": [{"key": k, "label": l, "sort": False} for k, l in (("serial", "SN号"), ("stats", "状态"), ("network", "所属项目"))],
            "total": n}


def hist(n):
    return [{"stat": json.dumps({"rssi": -61, "snr": 24, "tx": 123456, "rx": 654321}), "created": 1765900000000 + i,
             "updated": 1765900000000 + i} for i in range(n)]


def trafic(points):
    t = ["2026-12-%02d %02d:%02d:00" % (1 + i // 1440 % 28, i // 60 % 24, i % 60) for i in range(points)]
    return {"time": t, "rate_up": [str(1000 + i % 7000) for i in range(points)],
            "rate_down": [str(2000 + i % 5000) for i in range(points)],
            "marks": [[{"itemStyle": {"color": "#f5222d"}, "xAxis": t[0]}, {"xAxis": t[1]}]]}


shown = 0


def show(name, data):
    global shown
    text = json.dumps(envelope(data), ensure_ascii=False, separators=(",", ":")).encode()
    shown += 1
    if len(sys.argv) > 1:
        with open(os.path.join(sys.argv[1], "%d.json" % shown), "wb") as f:
            f.write(text)
    v = values(envelope(data))
    print("%d. %-52s %9d bytes %9d values; at %d MiB: %9d values" % (shown, name, len(text), v, BOUND >> 20, v * BOUND // len(text)))


show("statistics page, 1000 entries (the page size)", netstat(1000))
show("device page, 100 devices (the largest limit)", devices(100))
show("node tree, 10,000 nodes", tree(10000))
show("statistics history, 10,000 records", hist(10000))
show("traffic, 30 days of minutes (43,200 points)", trafic(43200))
