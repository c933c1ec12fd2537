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
  /** The element that draws the focused control's ring: the control, or its frame through :focus-within. */
  const ringElement = () => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return null;
    for (let n = el; n && n !== document.body; n = n.parentElement) {
      const st = getComputedStyle(n);
      if (st.outlineStyle !== "none" && parseFloat(st.outlineWidth) >= 2) return n;
      if (n !== el && !n.matches(":focus-within")) break;
    }
    return null;
  };
  const focusRing = () => {
    const el = document.activeElement;
    if (!el || el === document.body || el === document.documentElement) return { ok: false, why: "nothing has the focus" };
    const drawn = ringElement();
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
  /** A picture (a PNG data: URL) drawn into a canvas to read: its pixels and its size. */
  const canvasOf = async (picture) => {
    const image = new Image();
    image.src = picture;
    await image.decode();
    const canvas = Object.assign(document.createElement("canvas"), { width: image.naturalWidth, height: image.naturalHeight });
    const pixels = canvas.getContext("2d", { willReadFrequently: true });
    pixels.drawImage(image, 0, 0);
    return { pixels, width: image.naturalWidth, height: image.naturalHeight };
  };
  /**
   * The ring as drawn, edge by edge, for what the styles cannot tell: a ring cut by a container that clips
   * its overflow, covered, or touched by the words beside it. `ringBox()` answers where the ring of the
   * focused control lies, its corners' radii and the part of the viewport to take a picture of (the ring
   * and a few pixels beyond it); `ringEdges(picture, at)` reads each edge along the whole of its straight
   * part, a pixel apart (a pill's round end at its middle): at each place the ring's pixel against the
   * surface beyond it and against the pixel right beside it (the lower of the two counts). An edge's figure
   * is its lowest over any two places side by side, so one stray pixel of smoothing does not decide it but
   * a full stop touching the ring does. An edge at 3:1 or more is drawn.
   */
  const ringBox = () => {
    const drawn = ringElement();
    if (!drawn) return null;
    const r = drawn.getBoundingClientRect();
    const st = getComputedStyle(drawn);
    const width = parseFloat(st.outlineWidth);
    const offset = parseFloat(st.outlineOffset) || 0;
    const room = Math.max(0, offset + width) + 4;
    const x = Math.max(0, Math.floor(r.left - room));
    const y = Math.max(0, Math.floor(r.top - room));
    const clip = {
      x,
      y,
      width: Math.max(1, Math.min(window.innerWidth, Math.ceil(r.right + room)) - x),
      height: Math.max(1, Math.min(window.innerHeight, Math.ceil(r.bottom + room)) - y),
    };
    // a radius in % is of the box's width across and its height down; more than half a side is a pill's end
    const radius = (css) => {
      const [h, v = h] = css.split(" ").map((part, i) => (part.endsWith("%") ? (parseFloat(part) / 100) * (i ? r.height : r.width) : parseFloat(part) || 0));
      return Math.min(Math.max(h, v), r.width / 2, r.height / 2);
    };
    const radii = {
      topLeft: radius(st.borderTopLeftRadius),
      topRight: radius(st.borderTopRightRadius),
      bottomRight: radius(st.borderBottomRightRadius),
      bottomLeft: radius(st.borderBottomLeftRadius),
    };
    return { clip, box: { left: r.left, top: r.top, right: r.right, bottom: r.bottom }, radii, width, offset, what: drawn.outerHTML.slice(0, 120) };
  };
  const ringEdges = async (picture, at) => {
    const { pixels, width, height } = await canvasOf(picture);
    // read once, not a read per pixel
    const data = pixels.getImageData(0, 0, width, height).data;
    const scale = width / at.clip.width;
    const { left, top, right, bottom } = at.box;
    // each edge: a point `d` px outside it (inside when negative) at `t` px along it, and the straight part
    // between its corners, clear of the curves and, for a ring drawn inside the control, of its other edges
    const corner = Object.fromEntries(Object.entries(at.radii).map(([k, r]) => [k, Math.max(r, -at.offset)]));
    const edgesOf = {
      top: { point: (d, t) => [t, top - d], from: left + corner.topLeft, to: right - corner.topRight },
      right: { point: (d, t) => [right + d, t], from: top + corner.topRight, to: bottom - corner.bottomRight },
      bottom: { point: (d, t) => [t, bottom + d], from: left + corner.bottomLeft, to: right - corner.bottomRight },
      left: { point: (d, t) => [left - d, t], from: top + corner.topLeft, to: bottom - corner.bottomLeft },
    };
    const pixel = ([x, y]) => {
      const px = Math.floor((x - at.clip.x) * scale);
      const py = Math.floor((y - at.clip.y) * scale);
      if (px < 0 || py < 0 || px >= width || py >= height) return null;
      const i = (py * width + px) * 4;
      return [data[i], data[i + 1], data[i + 2]];
    };
    const key = (c) => (c[0] << 16) | (c[1] << 8) | c[2];
    // points across the ring's width, half a pixel in from either side: a ring drawn on whole pixels, or
    // round a pill's end, is off the line of its box by up to half a pixel
    const across = [];
    for (let d = at.offset + 0.5; d <= at.offset + at.width - 0.5; d += 0.5) across.push(d);
    // what is beyond the ring, a few pixels deep; where the window ends there, what is inside it
    const outside = [1.5, 2.5, 3.5].map((d) => at.offset + at.width + d);
    const inside = [1.5, 2.5, 3.5].map((d) => at.offset - d);
    const edges = {};
    for (const [edge, { point, from, to }] of Object.entries(edgesOf)) {
      // a pixel apart, a pixel clear of the corners' curves; where no straight part is, its middle
      const along = [];
      for (let t = from + 1.5; t <= to - 1.5; t += 1) along.push(t);
      if (!along.length) along.push((from + to) / 2);
      // the colour most of that strip has: the surface the ring is drawn on
      const strip = (depths) => depths.flatMap((d) => along.map((t) => pixel(point(d, t)))).filter(Boolean);
      const beyond = strip(outside).length ? outside : inside;
      const seen = strip(beyond);
      const counts = new Map();
      for (const c of seen) counts.set(key(c), [c, (counts.get(key(c))?.[1] ?? 0) + 1]);
      const around = seen.length ? [...counts.values()].reduce((a, b) => (b[1] > a[1] ? b : a))[0] : null;
      // at each place, the point of the ring that stands out most, against the surface and against what
      // lies right beside it there (a letter that touches a link's ring is as much against it as its surface)
      const places = along.map((t) => {
        const next = pixel(point(beyond[0], t)) ?? around;
        const best = { ring: null, ratio: 0, against: around, t };
        for (const d of across) {
          const ring = pixel(point(d, t));
          if (!ring || !around) continue;
          const [q, against] = ratio(ring, next) < ratio(ring, around) ? [ratio(ring, next), next] : [ratio(ring, around), around];
          if (q > best.ratio || !best.ring) Object.assign(best, { ring, ratio: q, against });
        }
        return best;
      });
      // the lowest of any two places side by side, the better of the two
      let worst = places[0];
      for (let i = 1; i < places.length; i++) {
        const pair = places[i - 1].ratio > places[i].ratio ? places[i - 1] : places[i];
        if (i === 1 || pair.ratio < worst.ratio) worst = pair;
      }
      const { ring, ratio: figure, against } = worst;
      const where = along.length > 1 ? ` at ${Math.round(worst.t - from)} px of ${Math.round(to - from)}` : "";
      edges[edge] = {
        ratio: figure,
        told: ring && against ? `${figure.toFixed(2)}:1 (rgb(${ring.join(", ")}) on rgb(${against.join(", ")})${where})` : "outside the window",
      };
    }
    return edges;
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
    const image = await canvasOf(picture);
    const { pixels } = image;
    const scale = image.width / window.innerWidth;
    const found = [];
    for (const [f, was] of enlarged) {
      const r = f.getBoundingClientRect();
      const st = getComputedStyle(f);
      const px = (v) => parseFloat(v) || 0;
      // the content box, where the placeholder is drawn
      const x0 = Math.max(0, Math.round((r.left + px(st.borderLeftWidth) + px(st.paddingLeft)) * scale));
      const y0 = Math.max(0, Math.round((r.top + px(st.borderTopWidth) + px(st.paddingTop)) * scale));
      const x1 = Math.min(image.width, Math.round((r.right - px(st.borderRightWidth) - px(st.paddingRight)) * scale));
      const y1 = Math.min(image.height, Math.round((r.bottom - px(st.borderBottomWidth) - px(st.paddingBottom)) * scale));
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
  window.__zdvColour = {
    rgba, over, luminance, ratio, surface, opacity, focusRing, ringBox, ringEdges, placeholders, enlargePlaceholders, drawnPlaceholders,
  };
}
