// Colour measures for the page checks, installed in each page by an init script (window.__zdvColour), so
// that the focus ring, the placeholders and the field edges are judged by one reading of colours.
//
// A computed colour comes in whatever form the engine gives: rgb(), rgba(), color(srgb …), oklab(),
// oklch(), a colour from color-mix(), 'transparent'. None is parsed by hand: the engine itself draws it
// into a one-pixel canvas and the pixel is read back, as sRGB bytes and an alpha.
export function installColourTools() {
  let ctx = null;
  /** [r, g, b, a] of a CSS colour (0 to 255, alpha 0 to 1); null when the engine does not take it. */
  const rgba = (css) => {
    ctx ??= Object.assign(document.createElement("canvas"), { width: 1, height: 1 }).getContext("2d", { willReadFrequently: true });
    // a colour the engine refuses leaves fillStyle as it was: two different starting points tell it
    ctx.fillStyle = "#000";
    ctx.fillStyle = css;
    const first = ctx.fillStyle;
    ctx.fillStyle = "#fff";
    ctx.fillStyle = css;
    if (ctx.fillStyle !== first) return null;
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
    return [r, g, b, a / 255];
  };
  /** `top` (with its alpha) laid over the opaque `below`. */
  const over = (top, below) => [0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])).concat(1);
  const luminance = ([r, g, b]) =>
    [r, g, b]
      .map((v) => v / 255)
      .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
      .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  /** The contrast ratio of two opaque colours. */
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  /**
   * What is painted behind the content of `el` (its own background included): the backgrounds from the
   * nearest opaque one up the tree down to `el`, each laid over the one below; white where none is.
   */
  const surface = (el) => {
    const layers = [];
    for (let n = el; n; n = n.parentElement) {
      const c = rgba(getComputedStyle(n).backgroundColor);
      if (!c || c[3] === 0) continue;
      layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reduceRight((below, top) => over(top, below), [255, 255, 255, 1]);
  };
  /** The opacity `el` is drawn with, its ancestors' included. */
  const opacity = (el) => {
    let o = 1;
    for (let n = el; n; n = n.parentElement) o *= Number(getComputedStyle(n).opacity);
    return o;
  };
  /**
   * The ring of the focused control as drawn: its own outline, or its frame's when the frame draws it for
   * the field inside (through :focus-within), at least 2 px wide. `ok` when it stands at 3:1 or more
   * against what is around it, its alpha and the opacity it is drawn with counted in.
   */
  const focusRing = () => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return { ok: false, why: "nothing has the focus" };
    let drawn = null;
    for (let n = el; n && n !== document.body; n = n.parentElement) {
      const st = getComputedStyle(n);
      if (st.outlineStyle !== "none" && parseFloat(st.outlineWidth) >= 2) {
        drawn = n;
        break;
      }
      if (n !== el && !n.matches(":focus-within")) break;
    }
    if (!drawn) return { ok: false, why: `no focus ring drawn on ${el.outerHTML.slice(0, 120)}` };
    const css = getComputedStyle(drawn).outlineColor;
    const colour = rgba(css);
    if (!colour) return { ok: false, why: `a focus ring colour the engine does not take back: ${css} on ${drawn.outerHTML.slice(0, 120)}` };
    const alpha = colour[3] * opacity(drawn);
    // the ring lies outside the control, over its parent's surface
    const behind = surface(drawn.parentElement ?? drawn);
    const seen = ratio(over([colour[0], colour[1], colour[2], alpha], behind), behind);
    return {
      ok: seen >= 3,
      why: `focus ring at ${seen.toFixed(2)}:1 (${css}, drawn at alpha ${alpha.toFixed(2)}) on ${drawn.outerHTML.slice(0, 120)}`,
    };
  };
  /** The fields that show their placeholder now: empty, drawn, not hidden or inert. */
  const placeholderFields = () =>
    [...document.querySelectorAll("input[placeholder], textarea[placeholder]")].filter(
      (f) => f.value === "" && f.placeholder && f.getClientRects().length > 0 && !f.closest('[inert], [aria-hidden="true"], [hidden]'),
    );
  /**
   * The placeholders shown: each one's text, its colour as the engine gives it, and its contrast against
   * the field, its opacity and the field's counted in.
   */
  const placeholders = () =>
    placeholderFields().map((f) => {
        const st = getComputedStyle(f, "::placeholder");
        const colour = rgba(st.color);
        const behind = surface(f);
        const alpha = colour ? colour[3] * Number(st.opacity || 1) * opacity(f) : 0;
        const seen = colour ? ratio(over([colour[0], colour[1], colour[2], alpha], behind), behind) : 0;
        return { text: f.placeholder, colour: st.color, ratio: seen };
    });
  /**
   * The placeholders as the engine draws them, for an engine whose computed style of ::placeholder is the
   * field's own (WebKitGTK's): `enlargePlaceholders()` draws each shown placeholder big enough that its
   * strokes cover whole pixels (the size changes no colour); the caller takes a picture of the page as
   * drawn, a PNG data: URL of the viewport, and `drawnPlaceholders(picture)` reads inside each field the
   * colour most of it has (the field) and the one farthest from it (the placeholder's strokes), their
   * contrast, and puts the fields back as they were.
   */
  // the fields drawn big, each with the inline values it had (set through the CSSOM: a content policy
  // without 'unsafe-inline' refuses a style attribute)
  const enlarged = new Map();
  const enlargePlaceholders = () => {
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    const fields = placeholderFields();
    for (const f of fields) {
      const big = [["font-size", "56px"], ["line-height", "1.3"], ["height", "auto"], ["min-height", "84px"], ["caret-color", "transparent"]];
      enlarged.set(f, big.map(([k]) => [k, f.style.getPropertyValue(k), f.style.getPropertyPriority(k)]));
      for (const [k, v] of big) f.style.setProperty(k, v, "important");
    }
    return fields.length;
  };
  const drawnPlaceholders = async (picture) => {
    const image = new Image();
    image.src = picture;
    await image.decode();
    const canvas = Object.assign(document.createElement("canvas"), { width: image.naturalWidth, height: image.naturalHeight });
    const pixels = canvas.getContext("2d", { willReadFrequently: true });
    pixels.drawImage(image, 0, 0);
    const scale = image.naturalWidth / window.innerWidth;
    const found = [];
    for (const [f, was] of enlarged) {
      const r = f.getBoundingClientRect();
      const st = getComputedStyle(f);
      const px = (v) => parseFloat(v) || 0;
      // the content box, where the placeholder is drawn
      const x0 = Math.max(0, Math.round((r.left + px(st.borderLeftWidth) + px(st.paddingLeft)) * scale));
      const y0 = Math.max(0, Math.round((r.top + px(st.borderTopWidth) + px(st.paddingTop)) * scale));
      const x1 = Math.min(image.naturalWidth, Math.round((r.right - px(st.borderRightWidth) - px(st.paddingRight)) * scale));
      const y1 = Math.min(image.naturalHeight, Math.round((r.bottom - px(st.borderBottomWidth) - px(st.paddingBottom)) * scale));
      let drawn = { text: f.placeholder, colour: "", surface: "", ratio: 0 };
      if (x1 - x0 > 4 && y1 - y0 > 4) {
        const data = pixels.getImageData(x0, y0, x1 - x0, y1 - y0).data;
        const counts = new Map();
        for (let i = 0; i < data.length; i += 4) {
          const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
          counts.set(key, (counts.get(key) ?? 0) + 1);
        }
        const mode = [...counts].reduce((a, b) => (b[1] > a[1] ? b : a))[0];
        const field = [mode >> 16, (mode >> 8) & 255, mode & 255];
        let farthest = field;
        let best = 1;
        for (const key of counts.keys()) {
          const c = [key >> 16, (key >> 8) & 255, key & 255];
          const q = ratio(c, field);
          if (q > best) [best, farthest] = [q, c];
        }
        drawn = { text: f.placeholder, colour: `rgb(${farthest.join(", ")})`, surface: `rgb(${field.join(", ")})`, ratio: best };
      }
      found.push(drawn);
      for (const [k, v, priority] of was) {
        if (v) f.style.setProperty(k, v, priority);
        else f.style.removeProperty(k);
      }
    }
    enlarged.clear();
    return found;
  };
  window.__zdvColour = { rgba, over, luminance, ratio, surface, opacity, focusRing, placeholders, enlargePlaceholders, drawnPlaceholders };
}
