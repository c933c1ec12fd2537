// The brand mark's four rounded corner brackets (80 × 80 view box), for the React mark and the
// overlay's plain page alike.
export const BRAND_CORNERS = [
  "M10 32V20a10 10 0 0 1 10-10h12",
  "M48 10h12a10 10 0 0 1 10 10v12",
  "M70 48v12a10 10 0 0 1-10 10H48",
  "M32 70H20a10 10 0 0 1-10-10V48",
] as const;
