// The brand mark: four rounded corner brackets, one lime at rest. The animated form lights the
// corners one after another once when it appears and again for as long as the pointer stays on it.

import { BRAND_CORNERS as CORNERS } from "./brandCorners";

function Corners() {
  return (
    <>
      {CORNERS.map((d, i) => (
        <path key={d} d={d} className={`zdv-brand-corner c${i}${i === 1 ? " is-lime" : ""}`} />
      ))}
    </>
  );
}

export function BrandMark({ size = 20, animated = false }: { size?: number; animated?: boolean }) {
  return (
    <svg
      className={`zdv-brand${animated ? " is-animated" : ""}`}
      width={size}
      height={size}
      viewBox="0 0 80 80"
      fill="none"
      strokeWidth={8}
      strokeLinecap="round"
      role="img"
      aria-label="Zandorvine"
    >
      <Corners />
    </svg>
  );
}

export function BrandWordmark({ width = 200, animated = false }: { width?: number; animated?: boolean }) {
  return (
    <svg
      className={`zdv-brand zdv-wordmark${animated ? " is-animated" : ""}`}
      width={width}
      height={(width * 80) / 343}
      viewBox="0 0 343 80"
      fill="none"
      strokeWidth={8}
      strokeLinecap="round"
      role="img"
      aria-label="Zandorvine"
    >
      <Corners />
      <text x="96" y="54" className="zdv-wordmark-text">
        Zandorvine
      </text>
    </svg>
  );
}
