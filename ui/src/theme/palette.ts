// The palette components use. Theme-dependent colours are the stylesheet's custom properties (see
// theme.css), so a component styled with them follows a theme change without re-rendering.

export const palette = {
  paper: "var(--c-paper)",
  bg: "var(--c-paper)",
  panel: "var(--c-panel)",
  surface: "var(--c-panel)",
  panel2: "var(--c-panel2)",
  side: "var(--c-side)",
  active: "var(--c-active)",
  logo: "var(--c-logo)",
  ink: "var(--c-ink)",
  ink2: "var(--c-ink2)",
  ink3: "var(--c-ink3)",
  line: "var(--c-line)",
  line2: "var(--c-line2)",
  control: "var(--c-control)",
  live: "var(--c-live)",
  liveEdge: "var(--c-live-edge)",
  shadow: "var(--c-shadow)",
  skBorder: "var(--c-sk-border)",
  limeink: "var(--c-limeink)",
  dangerInk: "var(--c-danger-ink)",
  // the same in both themes
  lime: "#9abe1e",
  inkOnLime: "#1d1d1f",
  ok: "#4a8a2a",
  danger: "#b91c1c",
} as const;

export type PaletteName = keyof typeof palette;

export const fonts = {
  sans: "'IBM Plex Sans', system-ui, -apple-system, sans-serif",
  serif: "'IBM Plex Serif', Georgia, serif",
  mono: "'IBM Plex Mono', monospace",
} as const;

const SHORT_HEX = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i;
const LONG_HEX = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i;

/**
 * A colour at the given opacity: "#rgb"/"#rrggbb" become rgba(); anything not starting with "#" (a
 * custom property, a named colour) is mixed with transparency; other "#" texts come back unchanged.
 */
export function withAlpha(color: string, opacity: number): string {
  const short = SHORT_HEX.exec(color);
  const long = short ? null : LONG_HEX.exec(color);
  const parts = short ? short.slice(1).map((d) => d + d) : long ? long.slice(1) : null;
  if (parts) {
    const [r, g, b] = parts.map((p) => parseInt(p, 16));
    return `rgba(${r}, ${g}, ${b}, ${opacity})`;
  }
  if (!color.startsWith("#")) {
    return `color-mix(in srgb, ${color} ${Math.round(opacity * 100)}%, transparent)`;
  }
  return color;
}
