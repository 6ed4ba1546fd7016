#!/usr/bin/python3
"""Writes a small whisper model in whisper.cpp's ggml format whose transcript
does not depend on the audio: for every 30-second window it decodes
<|0.00|> " Hello" " world" <|30.00|> <|endoftext|>, and it detects English.

    make_whisper_model.py out.bin [--slow | --tiny]

Attention and the encoder are all zeros; the decoder's one MLP maps the
embedding of the last token to the next token of a fixed chain, through
embeddings that are one-hot in the first few dimensions (input and output
embeddings are tied). --slow makes a wider and deeper encoder, so that one
transcription takes about a second on one thread. --tiny writes the smallest
model of that layout, one dimension wide and all zeros, with no transcript to
speak of (a seed for fuzzing the model checks)."""
import argparse
import struct

import numpy as np

MAGIC = 0x67676D6C
F32, F16 = 0, 1
N_VOCAB = 51865
EOT, SOT, EN, TRANSCRIBE, BEG = 50257, 50258, 50259, 50359, 50364
HELLO, WORLD = 0, 1
END_TS = BEG + 1500
VOCAB = [" Hello", " world", " "]
CHAIN = {SOT: EN, TRANSCRIBE: BEG, BEG: HELLO, HELLO: WORLD, WORLD: END_TS, END_TS: EOT}
N_MELS, N_FFT = 80, 201
N_AUDIO_CTX, N_TEXT_CTX = 1500, 448


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--slow", action="store_true")
    size.add_argument("--tiny", action="store_true")
    args = parser.parse_args()
    state, heads, audio_layers = (256, 4, 6) if args.slow else (1, 1, 1) if args.tiny else (64, 4, 1)
    text_layers = 1

    tokens = sorted(set(CHAIN) | set(CHAIN.values()))
    dim = {token: i for i, token in enumerate(tokens)}

    out = bytearray()
    out += struct.pack("<I", MAGIC)
    out += struct.pack("<11i", N_VOCAB, N_AUDIO_CTX, state, heads, audio_layers,
                       N_TEXT_CTX, state, heads, text_layers, N_MELS, 1)
    out += struct.pack("<ii", N_MELS, N_FFT)
    out += np.zeros(N_MELS * N_FFT, "<f4").tobytes()
    out += struct.pack("<i", len(VOCAB))
    for word in VOCAB:
        encoded = word.encode()
        out += struct.pack("<I", len(encoded)) + encoded

    def tensor(name, array, kind):
        array = np.ascontiguousarray(array, dtype="<f2" if kind == F16 else "<f4")
        encoded = name.encode()
        out.extend(struct.pack("<iii", array.ndim, len(encoded), kind))
        for extent in reversed(array.shape):
            out.extend(struct.pack("<i", extent))
        out.extend(encoded)
        out.extend(array.tobytes())

    zeros = np.zeros
    ones = np.ones

    def attention(prefix, with_ln_name):
        tensor(f"{prefix}{with_ln_name}.weight", ones(state), F32)
        tensor(f"{prefix}{with_ln_name}.bias", zeros(state), F32)
        base = prefix + with_ln_name.replace("_ln", "")
        for part in ("query", "key", "value", "out"):
            tensor(f"{base}.{part}.weight", zeros((state, state)), F16)
            if part != "key":
                tensor(f"{base}.{part}.bias", zeros(state), F32)

    tensor("encoder.positional_embedding", zeros((N_AUDIO_CTX, state)), F32)
    tensor("encoder.conv1.weight", zeros((state, N_MELS, 3)), F16)
    tensor("encoder.conv1.bias", zeros((state, 1)), F32)
    tensor("encoder.conv2.weight", zeros((state, state, 3)), F16)
    tensor("encoder.conv2.bias", zeros((state, 1)), F32)
    tensor("encoder.ln_post.weight", ones(state), F32)
    tensor("encoder.ln_post.bias", zeros(state), F32)
    for i in range(audio_layers):
        prefix = f"encoder.blocks.{i}."
        attention(prefix, "attn_ln")
        tensor(prefix + "mlp_ln.weight", ones(state), F32)
        tensor(prefix + "mlp_ln.bias", zeros(state), F32)
        tensor(prefix + "mlp.0.weight", zeros((4 * state, state)), F16)
        tensor(prefix + "mlp.0.bias", zeros(4 * state), F32)
        tensor(prefix + "mlp.2.weight", zeros((state, 4 * state)), F16)
        tensor(prefix + "mlp.2.bias", zeros(state), F32)

    chain = {} if args.tiny else CHAIN
    embedding = zeros((N_VOCAB, state))
    if chain:
        for token, i in dim.items():
            embedding[token, i] = 1.0
    tensor("decoder.positional_embedding", zeros((N_TEXT_CTX, state)), F32)
    tensor("decoder.token_embedding.weight", embedding, F16)
    tensor("decoder.ln.weight", 3.0 * ones(state), F32)
    tensor("decoder.ln.bias", zeros(state), F32)

    # After mlp_ln a one-hot input reads about sqrt(state) in its dimension and
    # -1/sqrt(state) elsewhere; unit j fires for the j-th token of the chain
    # and writes a large value into the dimension of its successor.
    hot = np.sqrt(state)
    up = zeros((4 * state, state))
    up_bias = zeros(4 * state)
    down = zeros((state, 4 * state))
    for j, (token, successor) in enumerate(chain.items()):
        up[j, dim[token]] = 1.0
        up_bias[j] = -hot / 2
        down[dim[successor], j] = 20.0 / (hot / 2)
    prefix = "decoder.blocks.0."
    attention(prefix, "attn_ln")
    attention(prefix, "cross_attn_ln")
    tensor(prefix + "mlp_ln.weight", ones(state), F32)
    tensor(prefix + "mlp_ln.bias", zeros(state), F32)
    tensor(prefix + "mlp.0.weight", up, F16)
    tensor(prefix + "mlp.0.bias", up_bias, F32)
    tensor(prefix + "mlp.2.weight", down, F16)
    tensor(prefix + "mlp.2.bias", zeros(state), F32)

    with open(args.out, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
