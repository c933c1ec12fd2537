// The page's line icons: a 24-unit square, stroked in the current colour.

import type { ReactNode } from "react";

export type IconName =
  | "home"
  | "meetings"
  | "dictation"
  | "interviews"
  | "insights"
  | "settings"
  | "calendar"
  | "sidebar"
  | "up-down"
  | "back"
  | "search"
  | "check"
  | "plus";

const DRAWINGS: Record<IconName, ReactNode> = {
  home: <path d="M4 10.5 12 4l8 6.5V19a1 1 0 0 1-1 1h-4.5v-5.5h-5V20H5a1 1 0 0 1-1-1z" />,
  meetings: (
    <>
      <rect x="3" y="6.5" width="12" height="11" rx="2.5" />
      <path d="m15 10.5 5.5-3v9l-5.5-3" />
    </>
  ),
  dictation: (
    <>
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21" />
    </>
  ),
  interviews: (
    <>
      <path d="M4 5.5h11a1 1 0 0 1 1 1V13a1 1 0 0 1-1 1H8.5L4 17.5z" />
      <path d="M19 9v9.5L16 16h-5.5" />
    </>
  ),
  insights: <path d="M5 20v-8M12 20V4M19 20v-5" />,
  settings: <path d="M4 7h9M17 7h3M15 5v4M4 17h3M11 17h9M9 15v4" />,
  calendar: (
    <>
      <rect x="4" y="5.5" width="16" height="14.5" rx="2.5" />
      <path d="M4 10h16M8.5 3.5v4M15.5 3.5v4" />
    </>
  ),
  sidebar: (
    <>
      <rect x="3.5" y="4.5" width="17" height="15" rx="3" />
      <path d="M9.5 4.5v15" />
    </>
  ),
  "up-down": <path d="m8 9 4-4 4 4M8 15l4 4 4-4" />,
  back: <path d="m14.5 6-6 6 6 6" />,
  search: (
    <>
      <circle cx="11" cy="11" r="6" />
      <path d="m20 20-4.6-4.6" />
    </>
  ),
  check: <path d="m5 12.5 4.5 4.5L19 7.5" />,
  plus: <path d="M12 5v14M5 12h14" />,
};

export function Icon({ name, size = 16, className }: { name: IconName; size?: number; className?: string }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.7}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
      data-icon={name}
    >
      {DRAWINGS[name]}
    </svg>
  );
}
