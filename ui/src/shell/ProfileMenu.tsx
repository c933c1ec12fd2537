// The profile menu at the foot of the sidebar: who is signed in, the account view, help and settings.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { AuthUser } from "../auth/session";
import { HELP_URL } from "../lib/site";
import { openLink } from "../lib/openExternal";
import { Icon } from "./controls/Icon";
import { menuKeys } from "./controls/roving";
import { profileOf, type Profile } from "./profile";
import type { ViewId } from "./views";

const MENU_ID = "zdv-profile-menu";
const MENU_WIDTH = 264;

interface Placement {
  left: number;
  bottom: number;
  maxHeight: number;
}

/** Where the menu goes for a trigger at `rect` in a window `width` × `height`. */
export function placeMenu(rect: { left: number; top: number }, width: number, height: number): Placement {
  return {
    left: Math.max(8, Math.min(rect.left, width - (MENU_WIDTH + 8))),
    bottom: height - rect.top + 6,
    maxHeight: rect.top - 14,
  };
}

function Avatar({ profile, size }: { profile: Profile; size: number }) {
  const [broken, setBroken] = useState(false);
  useEffect(() => setBroken(false), [profile.picture]);
  if (profile.picture && !broken) {
    return (
      <img
        className="zdv-avatar"
        src={profile.picture}
        alt=""
        width={size}
        height={size}
        referrerPolicy="no-referrer"
        onError={() => setBroken(true)}
      />
    );
  }
  return (
    // drawn by the stylesheet from data-initials: as text of the button they would stand before the
    // name a pointer user sees, and its accessible name would no longer begin with it
    <span
      className="zdv-avatar is-initials"
      style={{ width: size, height: size }}
      data-initials={profile.initials}
      aria-hidden="true"
    />
  );
}

interface Item {
  label: string;
  action?: () => void;
  content?: ReactNode;
}

export interface ProfileMenuProps {
  user: AuthUser;
  accountActive: boolean;
  onNavigate: (view: ViewId) => void;
}

export function ProfileMenu({ user, accountActive, onNavigate }: ProfileMenuProps) {
  const profile = profileOf(user);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const open = placement !== null;
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  const close = useCallback((focusTrigger: boolean) => {
    setPlacement(null);
    if (focusTrigger) triggerRef.current?.focus();
  }, []);

  const toggle = () => {
    if (open) return close(false);
    const rect = triggerRef.current!.getBoundingClientRect();
    setPlacement(placeMenu(rect, window.innerWidth, window.innerHeight));
  };

  const items: Item[] = [
    { label: "Invite teammates" },
    {
      label: profile.name,
      action: () => onNavigate("account"),
      content: (
        <>
          <Avatar profile={profile} size={22} />
          <span className="zdv-menu-label">{profile.name}</span>
          <Icon name="check" size={14} />
        </>
      ),
    },
    { label: "Add workspace" },
    { label: "Manage templates" },
    { label: "Zandorvine for Mobile" },
    { label: "Help center", action: () => void openLink(HELP_URL) },
    { label: "Settings", action: () => onNavigate("settings") },
  ];

  const enabledItems = () =>
    [...(menuRef.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? [])];

  useLayoutEffect(() => {
    if (open) enabledItems()[0]?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onPointerDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (menuRef.current?.contains(t) || triggerRef.current?.contains(t)) return;
      close(false);
    };
    const onResize = () => close(false);
    document.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("resize", onResize);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("resize", onResize);
    };
  }, [open, close]);

  const onKeyDown = menuKeys(() => close(true));

  const choose = (item: Item) => {
    close(true);
    item.action?.();
  };

  const renderItem = (item: Item) => (
    <button
      key={item.label}
      type="button"
      role="menuitem"
      tabIndex={-1}
      className="zdv-menu-item"
      disabled={!item.action}
      onClick={() => choose(item)}
    >
      {item.content ?? <span className="zdv-menu-label">{item.label}</span>}
      {!item.action && <span className="zdv-menu-tag">Coming soon</span>}
    </button>
  );

  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        className={`zdv-nav zdv-profile-trigger${accountActive || open ? " is-active" : ""}`}
        aria-label={`${profile.name}, account`}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? MENU_ID : undefined}
        onClick={toggle}
      >
        <Avatar profile={profile} size={22} />
        <span className="zdv-nav-label">{profile.name}</span>
        <Icon name="up-down" size={14} />
      </button>
      {placement &&
        createPortal(
          // drawn over the page from its end, so in a landmark of its own
          <div role="region" aria-label="Account menu">
            <div
              ref={menuRef}
              id={MENU_ID}
              role="menu"
              aria-label="Account and workspace"
              className="zdv-profile-menu"
              style={{ left: placement.left, bottom: placement.bottom, maxHeight: placement.maxHeight }}
              onKeyDown={onKeyDown}
            >
              <div className="zdv-menu-heading" role="presentation">
                <Avatar profile={profile} size={30} />
                <span>
                  <span className="zdv-menu-heading-name">{profile.name}</span>
                  <span className="zdv-menu-heading-note">Personal account</span>
                </span>
              </div>
              {renderItem(items[0]!)}
              <div className="zdv-menu-email" role="presentation">
                {user.email ?? ""}
              </div>
              {items.slice(1, 3).map(renderItem)}
              <div className="zdv-menu-separator" role="separator" />
              {items.slice(3).map(renderItem)}
            </div>
          </div>,
          document.body,
        )}
    </>
  );
}
