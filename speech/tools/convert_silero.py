#!/usr/bin/python3
"""Writes the 16 kHz weights of a Silero v5 ONNX model in the ggml layout that
whisper.cpp's voice-activity loader reads.

    convert_silero.py silero_vad.onnx out.bin [--window N]

--window writes another window length into the header (for tests of models
that do not work on 512-sample windows); the weights stay the same."""
import argparse
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

MAGIC = 0x67676D6C
F32, F16 = 0, 1

# (name in the ONNX graph, name whisper.cpp looks for, ggml type, numpy shape written)
TENSORS = [
    ("stft.forward_basis_buffer", "_model.stft.forward_basis_buffer", F16, (258, 1, 256)),
    ("encoder.0.reparam_conv.weight", "_model.encoder.0.reparam_conv.weight", F16, (128, 129, 3)),
    ("encoder.0.reparam_conv.bias", "_model.encoder.0.reparam_conv.bias", F32, (128,)),
    ("encoder.1.reparam_conv.weight", "_model.encoder.1.reparam_conv.weight", F16, (64, 128, 3)),
    ("encoder.1.reparam_conv.bias", "_model.encoder.1.reparam_conv.bias", F32, (64,)),
    ("encoder.2.reparam_conv.weight", "_model.encoder.2.reparam_conv.weight", F16, (64, 64, 3)),
    ("encoder.2.reparam_conv.bias", "_model.encoder.2.reparam_conv.bias", F32, (64,)),
    ("encoder.3.reparam_conv.weight", "_model.encoder.3.reparam_conv.weight", F16, (128, 64, 3)),
    ("encoder.3.reparam_conv.bias", "_model.encoder.3.reparam_conv.bias", F32, (128,)),
    ("decoder.rnn.weight_ih", "_model.decoder.rnn.weight_ih", F32, (512, 128)),
    ("decoder.rnn.weight_hh", "_model.decoder.rnn.weight_hh", F32, (512, 128)),
    ("decoder.rnn.bias_ih", "_model.decoder.rnn.bias_ih", F32, (512,)),
    ("decoder.rnn.bias_hh", "_model.decoder.rnn.bias_hh", F32, (512,)),
    ("decoder.decoder.2.weight", "_model.decoder.decoder.2.weight", F16, (1, 128)),
    ("decoder.decoder.2.bias", "_model.decoder.decoder.2.bias", F32, (1,)),
]


def weights_16k(path):
    graph = onnx.load(path).graph
    branch = next(n for n in graph.node if n.op_type == "If")
    then = next(a.g for a in branch.attribute if a.name == "then_branch")
    found = {}
    for node in then.node:
        if node.op_type != "Constant":
            continue
        tensor = next(a.t for a in node.attribute if a.name == "value")
        if tensor.name:
            found[tensor.name] = numpy_helper.to_array(tensor)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("onnx")
    parser.add_argument("out")
    parser.add_argument("--window", type=int, default=512)
    args = parser.parse_args()

    found = weights_16k(args.onnx)
    out = bytearray()
    out += struct.pack("<I", MAGIC)
    kind = b"silero-16k"
    out += struct.pack("<i", len(kind)) + kind
    out += struct.pack("<iii", 5, 0, 0)
    out += struct.pack("<ii", args.window, 64)
    layers = [(129, 128, 3), (128, 64, 3), (64, 64, 3), (64, 128, 3)]
    out += struct.pack("<i", len(layers))
    for layer in layers:
        out += struct.pack("<iii", *layer)
    out += struct.pack("<iiii", 128, 128, 128, 1)
    for source, name, kind, shape in TENSORS:
        if source not in found:
            sys.exit(f"convert_silero: {args.onnx} has no constant {source}")
        data = found[source].astype(np.float16 if kind == F16 else np.float32)
        if data.size != int(np.prod(shape)):
            sys.exit(f"convert_silero: {source} has shape {data.shape}, expected {shape}")
        data = data.reshape(shape)
        encoded = name.encode()
        out += struct.pack("<iii", len(shape), len(encoded), kind)
        for extent in reversed(shape):
            out += struct.pack("<i", extent)
        out += encoded
        out += data.astype("<f2" if kind == F16 else "<f4").tobytes()
    with open(args.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
