// The profile menu at the foot of the sidebar: who is signed in, the account view, help and settings.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { AuthUser } from "../auth/session";
import { HELP_URL } from "../lib/site";
import { openLink } from "../lib/openExternal";
import { Icon } from "./controls/Icon";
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
    <span className="zdv-avatar is-initials" style={{ width: size, height: size }} aria-hidden="true">
      {profile.initials}
    </span>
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

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const list = enabledItems();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    const focus = (i: number) => list[(i + list.length) % list.length]?.focus();
    switch (e.key) {
      case "Escape":
      case "Tab":
        e.preventDefault();
        close(true);
        break;
      case "ArrowDown":
        e.preventDefault();
        focus(at + 1);
        break;
      case "ArrowUp":
        e.preventDefault();
        focus(at < 0 ? -1 : at - 1);
        break;
      case "Home":
        e.preventDefault();
        focus(0);
        break;
      case "End":
        e.preventDefault();
        focus(list.length - 1);
        break;
    }
  };

  const choose = (item: Item) => {
    close(true);
    item.action?.();
  };

  const renderItem = (item: Item) => (
    <button
      key={item.label}
      type="button"
      role="menuitem"
      className="zdv-menu-item"
      disabled={!item.action}
      title={item.action ? undefined : `${item.label} — Coming soon`}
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
        aria-label={`Account: ${profile.name}`}
        title={profile.name}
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
          </div>,
          document.body,
        )}
    </>
  );
}
