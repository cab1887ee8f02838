// The share link: the source compressed with raw deflate, in base64url, in the URL fragment.

// Longer addresses are cut or refused by some browsers, chat programs and servers on the way.
export const kMaxLinkLength = 8000;

function toBase64Url(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromBase64Url(text) {
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

async function pipe(bytes, stream) {
  const out = new Response(new Blob([bytes]).stream().pipeThrough(stream));
  return new Uint8Array(await out.arrayBuffer());
}

// The fragment for `source`, without the `#`.
export async function encodeFragment(source, engine) {
  const packed = await pipe(new TextEncoder().encode(source), new CompressionStream('deflate-raw'));
  return `code=${toBase64Url(packed)}${engine ? '&engine=1' : ''}`;
}

// The source and options a fragment holds, or null when it holds none. Throws on a damaged one.
export async function decodeFragment(fragment) {
  const params = new URLSearchParams(fragment.replace(/^#/, ''));
  const code = params.get('code');
  if (code === null) return null;
  const bytes = await pipe(fromBase64Url(code), new DecompressionStream('deflate-raw'));
  return { source: new TextDecoder().decode(bytes), engine: params.get('engine') === '1' };
}
