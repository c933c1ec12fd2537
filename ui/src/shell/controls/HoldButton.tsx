// A button that keeps the keyboard focus while it cannot act. A `disabled` button drops the focus to the
// page the moment it is disabled (the next Tab starts again at the top and a screen reader says nothing),
// so a button that starts work, or that reaches its limit, says so with aria-disabled instead and ignores
// presses meanwhile. Keep native `disabled` for a button that is off before anyone can reach it.

import type { ButtonHTMLAttributes, MouseEvent } from "react";

export interface HoldButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  /** Its work runs: unavailable, and said busy. */
  busy?: boolean;
  /** It cannot act now (at its limit, nothing to save). */
  unavailable?: boolean;
}

/** The attributes and press guard of a button that holds the focus; for a button drawn by other code. */
export function holdProps(off: boolean, busy = false, onClick?: (e: MouseEvent<HTMLButtonElement>) => void) {
  return {
    "aria-disabled": off || undefined,
    "aria-busy": busy || undefined,
    onClick: (e: MouseEvent<HTMLButtonElement>) => {
      // a submit button's press would still send its form
      if (off) e.preventDefault();
      else onClick?.(e);
    },
  } as const;
}

export function HoldButton({ busy = false, unavailable = false, onClick, type = "button", ...rest }: HoldButtonProps) {
  return <button type={type} {...rest} {...holdProps(busy || unavailable, busy, onClick)} />;
}
