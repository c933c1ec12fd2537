// The served page's style nonce. The content policy lists a nonce in style-src, which switches off
// 'unsafe-inline': a <style> element the page adds at run time is applied only when it carries this
// nonce (<style nonce={styleNonce()}>). The native side writes a fresh one into the page's own style
// element on every load; browsers hide the attribute after parsing, but the property keeps it.
export function styleNonce(): string | undefined {
  if (typeof document === "undefined") return undefined;
  const el = document.querySelector<HTMLStyleElement>("style[nonce]");
  if (!el) return undefined;
  return el.nonce || el.getAttribute("nonce") || undefined;
}
