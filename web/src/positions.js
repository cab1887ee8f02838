// The translator counts bytes of UTF-8; the editor counts UTF-16 code units. This maps one to the
// other for a batch of offsets in one walk over the text.

// For each byte offset, the index in `text` of the character that holds that byte.
export function byteOffsetsToIndices(text, byteLength, offsets) {
  if (byteLength === text.length) return offsets.slice();  // all ASCII: the same numbers
  const order = offsets.map((_, i) => i).sort((a, b) => offsets[a] - offsets[b]);
  const result = new Array(offsets.length);
  let index = 0;
  let bytes = 0;
  for (const k of order) {
    const want = offsets[k];
    for (;;) {
      if (index >= text.length) break;
      const c = text.codePointAt(index);
      const size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
      if (bytes + size > want) break;
      bytes += size;
      index += c >= 0x10000 ? 2 : 1;
    }
    result[k] = index;
  }
  return result;
}
