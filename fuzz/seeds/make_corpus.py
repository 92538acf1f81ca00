#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are small valid and nearly valid inputs, one per path worth starting from; the fuzzer
finds the rest. Run again after changing a seed: files are named by their content."""
import base64
import hashlib
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "corpus")
CORE_HASH = "5f0c3e9a7b214d6e8a1c2b3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071"


def write(target, data):
    if isinstance(data, str):
        data = data.encode()
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def f64(values):
    return {"__ta": "Float64Array", "b": base64.b64encode(struct.pack("<%dd" % len(values), *values)).decode()}


def i32(values):
    return {"__ta": "Int32Array", "b": base64.b64encode(struct.pack("<%di" % len(values), *values)).decode()}


def rect_mesh(nx, ny):
    """A uniform nx by ny grid over the unit square, interior faces first."""
    hx, hy = 1.0 / nx, 1.0 / ny
    cells = [(i, j) for j in range(ny) for i in range(nx)]
    cid = {c: k for k, c in enumerate(cells)}
    faces = []  # owner, neigh, sx, sy, fx, fy, edge
    for j in range(ny):
        for i in range(nx - 1):
            faces.append((cid[(i, j)], cid[(i + 1, j)], hy, 0.0, (i + 1) * hx, (j + 0.5) * hy, -1))
    for j in range(ny - 1):
        for i in range(nx):
            faces.append((cid[(i, j)], cid[(i, j + 1)], 0.0, hx, (i + 0.5) * hx, (j + 1) * hy, -1))
    for j in range(ny):
        faces.append((cid[(0, j)], -1, -hy, 0.0, 0.0, (j + 0.5) * hy, 0))
        faces.append((cid[(nx - 1, j)], -1, hy, 0.0, 1.0, (j + 0.5) * hy, 1))
    for i in range(nx):
        faces.append((cid[(i, 0)], -1, 0.0, -hx, (i + 0.5) * hx, 0.0, 2))
        faces.append((cid[(i, ny - 1)], -1, 0.0, hx, (i + 0.5) * hx, 1.0, 3))
    col = lambda k: [f[k] for f in faces]
    orth = [1.0 for _ in faces]
    return {
        "nCells": len(cells), "nFaces": len(faces),
        "vol": f64([hx * hy] * len(cells)),
        "cx": f64([(i + 0.5) * hx for i, j in cells]), "cy": f64([(j + 0.5) * hy for i, j in cells]),
        "owner": i32(col(0)), "neigh": i32(col(1)),
        "sx": f64(col(2)), "sy": f64(col(3)), "fx": f64(col(4)), "fy": f64(col(5)),
        "orth": f64(orth), "tx": f64([0.0] * len(faces)), "ty": f64([0.0] * len(faces)),
        "faceEdge": i32(col(6)),
        "edges": [
            {"id": "left", "kind": "line", "x0": 0, "y0": 0, "x1": 0, "y1": 1},
            {"id": "right", "x0": 1, "y0": 0, "x1": 1, "y1": 1},
            {"id": "bottom", "x0": 0, "y0": 0, "x1": 1, "y1": 0},
            {"id": "top", "kind": "circle", "cx": 0.5, "cy": 0.5, "r": 0.5},
        ],
        "geom": {"kind": "channel"},
    }


def compact(value):
    return json.dumps(value, separators=(",", ":"))


# --- JSON reader -------------------------------------------------------------------------
for text in [
    "null", "true", "false", "0", "-0", "18446744073709551615", "18446744073709551616",
    "-9223372036854775808", "-9223372036854775809", "1.5e-7", "1e+16", "0.1", "-0.0",
    "1e400", "[]", "{}", '""', '"a\\u00e9\\ud83d\\ude00\\n\\t\\"\\\\\\/"', '"\xc3\xa9 \xf0\x9f\x98\x80"',
    ' {"b":[1,2,{"c":null}],"a":"x","a":"y"} \r\n\t', "[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]",
    '{"mesh":{"nCells":1},"opt":[null,1.2,1e-3]}', "[1,]", '{"a" 1}', "01", "1.", ".5", "tru",
    '"\\ud800"', '"\x01"', "[1] x",
]:
    write("json", text)
write("json", "[" * 129 + "]" * 129)
write("json", b'"\xff\xfe"')

# --- HTTP request reader -------------------------------------------------------------------
job = compact({"protocol": 1, "coreHash": CORE_HASH, "cmd": "solve", "builtin": "none"})
requests = [
    "GET /__desktop/ping HTTP/1.1\r\nHost: 127.0.0.1:47818\r\n\r\n",
    "GET / HTTP/1.1\r\nOrigin: http://localhost:5173\r\n\r\n",
    "OPTIONS /__desktop/job HTTP/1.1\r\nOrigin: https://varnok.example\r\nAccess-Control-Request-Method: POST\r\n\r\n",
    "POST /__desktop/job HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(job), job),
    "POST /__desktop/job HTTP/1.1\r\ncontent-length: +2\r\nExpect: 100-Continue\r\n\r\n{}extra",
    "POST /__desktop/job HTTP/1.1\r\nContent-Length: 10\r\n\r\n{\"a\":",
    "POST /__desktop/job HTTP/1.1\r\nContent-Length: 536870913\r\n\r\n",
    "POST /__desktop/job HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n",
    "GET /x HTTP/1.1\r\nOrigin: http://user@[::1]:80\r\nno colon here\r\n  Origin  :  null \r\n\r\n",
    "\r\n\r\n",
    "GET\u3000/__desktop/ping\xc2\x85HTTP/1.1\r\nX: \xff\xfe\r\n\r\n",
]
for k, request in enumerate(requests):
    data = request.encode("utf-8", "surrogateescape") if isinstance(request, str) else request
    write("http_request", bytes([k * 8 % 255]) + data)
    write("http_request", bytes([7 + 8 * (k % 4)]) + data)  # a receive fails part way
write("http_request", b"\xffGET / HTTP/1.1\r\n")  # a head that never ends

# --- base64 ----------------------------------------------------------------------------------
for text in ["", "QQ==", "QUI=", "QUJD", "QUJDRA==", "AAAAAAAA8D8=", "QR==", "QUJ=", "Q===",
             "QQ", "QUJD=", "Q", "QU JD", "QUJD\n", "=QUJ", "QQ==QUJD", "////", "-_-_"]:
    write("base64", text)

# --- 2D mesh object --------------------------------------------------------------------------
mesh = rect_mesh(2, 2)
write("mesh2d", b"\x00" + compact(mesh).encode())
write("mesh2d", b"\x00" + compact({"mesh": rect_mesh(3, 1)}).encode())
write("mesh2d", b"\x00" + compact({"nCells": 0, "nFaces": 0, **{k: f64([]) for k in
      ["vol", "cx", "cy", "sx", "sy", "fx", "fy", "orth", "tx", "ty"]},
      **{k: i32([]) for k in ["owner", "neigh", "faceEdge"]}}).encode())
bad = dict(mesh)
bad["owner"] = i32([0, 1, 2, 7, 0, 1, 2, 3, 0, 1, 2, 3])
write("mesh2d", b"\x00" + compact(bad).encode())
bad = dict(mesh)
bad["vol"] = {"__ta": "Int32Array", "b": "AAAA"}
write("mesh2d", b"\x00" + compact(bad).encode())
for seed in [b"\x01\x04\x0c\x1f\x00\x01\x00\x02\x01\x03\x02\x03\x00\x00\x01\x01\x02\x02\x03\x03",
             b"\x01\x02\x03\x00\x00\x01\x01\xff\xff\x80\x7f\xff\xff\xff",
             b"\x01\x06\x0c\x40" + bytes(range(40)),
             b"\x01\x00\x00\x1f"]:
    write("mesh2d", seed)

# --- job records -------------------------------------------------------------------------------
bc = {"type": "velocity-inlet", "edges": ["left"], "u": 1, "v": 0.0, "profile": "parabolic", "uAvg": 1.5}
opt = {"solver": "density-based", "rho": 1.2, "mu": 1.8e-5, "maxIter": 200, "order": -1,
       "freezeLimiter": True, "momentum": "First Order Upwind", "bcs": [bc, ["wall", ["top", "bottom"]]]}
gas = {"density": 1.2, "velocity": [10, 0, -1.5], "pressure": 101325}
for value in [
    opt, {"opt": opt}, ["pressure-based", 1, 0.001, 0.7, 0.3, 100], [None] * 27 + [[bc]],
    {"maxIter": 4e2}, {"maxIter": 2147483648}, {"bcs": [{"edges": []}]}, bc,
    ["pressure-outlet", ["right"], None, None, 0], gas, [1.2, [10, 0, 0], 101325],
    {"inlet": gas, "initialField": [gas, [1, [0, 0, 0], 1e5]]}, {"density": 1, "velocity": [1, 2]},
    {}, [], {"prandtl": 0.7}, [2e-05], {"mu": 1}, [1, 2, 3, 4, 5],
    {"viscosity": {"referenceViscosity": 1.8e-5, "referenceTemperature": 300,
                   "sutherlandTemperature": 110.4, "prandtl": 0.71}},
]:
    write("records", compact(value))

# --- uploaded volume mesh ----------------------------------------------------------------------
nodes = [[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1, 2)]
def n(x, y, z): return z * 6 + y * 3 + x
def hexa(x):
    a, b, c, d = n(x, 0, 0), n(x + 1, 0, 0), n(x + 1, 1, 0), n(x, 1, 0)
    e, f, g, h = n(x, 0, 1), n(x + 1, 0, 1), n(x + 1, 1, 1), n(x, 1, 1)
    return [[a, d, c, b], [e, f, g, h], [a, b, f, e], [b, c, g, f], [c, d, h, g], [d, a, e, h]]
volume = {"nodes": nodes, "cells": [hexa(0), hexa(1)],
          "boundaries": [{"zone": "inlet", "faces": [[n(0, 0, 0), n(0, 1, 0), n(0, 1, 1), n(0, 0, 1)]]},
                         {"zone": "outlet", "faces": [[n(2, 0, 0), n(2, 1, 0), n(2, 1, 1), n(2, 0, 1)]]},
                         {"zone": "wall", "temperature": 300, "faces": [hexa(0)[0]]},
                         {"zone": "symmetry", "faces": [[0, 1, 2], 7, [1.5, -1]]}]}
write("volume_mesh", compact(volume))
write("volume_mesh", compact({"dimension": 3, "mesh": volume}))
write("volume_mesh", compact({"nodes": [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]],
                              "cells": [[[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]]]}))
write("volume_mesh", compact({"nodes": [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]],
                              "cells": [[[0, 2, 1], [0, 1, 3], [1, 2, 9], [0, 3, 2]]]}))
write("volume_mesh", compact({"nodes": [[0, 0, 0], 5], "cells": []}))
