// A menu button's state: the open menu takes the focus on its first item, a press outside the button and
// its menu closes it, and `closeToTrigger` closes it and gives the focus back to the button.

import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

export function useMenuButton(trigger?: RefObject<HTMLButtonElement | null>) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const ownTrigger = useRef<HTMLButtonElement>(null);
  const button = trigger ?? ownTrigger;
  const menu = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (open) menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);
  const closeToTrigger = () => {
    setOpen(false);
    button.current?.focus();
  };
  return { open, setOpen, box, trigger: button, menu, closeToTrigger };
}
