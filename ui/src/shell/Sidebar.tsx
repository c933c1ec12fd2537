// The workspace's sidebar: the feature entries, Settings and the profile menu. Whether it is collapsed
// survives restarts in local storage.

import type { AuthUser } from "../auth/session";
import { Icon, type IconName } from "./controls/Icon";
import { ProfileMenu } from "./ProfileMenu";
import { MAIN_ENTRIES, VIEWS, type ViewId } from "./views";

export const SIDEBAR_STORAGE_KEY = "zdv_sidebar_collapsed";

/** "1" is collapsed; anything else, or storage that cannot be read, is open. */
export function readSidebarCollapsed(): boolean {
  try {
    return localStorage.getItem(SIDEBAR_STORAGE_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeSidebarCollapsed(collapsed: boolean): void {
  try {
    localStorage.setItem(SIDEBAR_STORAGE_KEY, collapsed ? "1" : "0");
  } catch {
    // the state still changes for this session
  }
}

const ICONS: Record<ViewId, IconName> = {
  home: "home",
  belvane: "meetings",
  ovik: "dictation",
  tormick: "interviews",
  vandu: "insights",
  settings: "settings",
  account: "home",
};

function NavEntry({ view, current, onNavigate }: { view: ViewId; current: ViewId; onNavigate: (v: ViewId) => void }) {
  const active = view === current;
  return (
    <button
      type="button"
      className={`zdv-nav${active ? " is-active" : ""}`}
      aria-current={active ? "page" : undefined}
      onClick={() => onNavigate(view)}
    >
      <Icon name={ICONS[view]} size={20} />
      <span className="zdv-nav-label">{VIEWS[view].entry}</span>
    </button>
  );
}

export interface SidebarProps {
  collapsed: boolean;
  view: ViewId;
  user: AuthUser;
  onNavigate: (view: ViewId) => void;
}

export function Sidebar({ collapsed, view, user, onNavigate }: SidebarProps) {
  return (
    <div
      id="app-sidebar"
      className={`zdv-sidebar-reveal${collapsed ? " is-collapsed" : ""}`}
      inert={collapsed}
      aria-hidden={collapsed || undefined}
    >
      <aside className="zdv-sidebar">
        <nav aria-label="Main" className="zdv-sidebar-main">
          {MAIN_ENTRIES.map((v) => (
            <NavEntry key={v} view={v} current={view} onNavigate={onNavigate} />
          ))}
        </nav>
        <div className="zdv-sidebar-bottom">
          <NavEntry view="settings" current={view} onNavigate={onNavigate} />
          <div className="zdv-sidebar-profile">
            <ProfileMenu user={user} accountActive={view === "account"} onNavigate={onNavigate} />
          </div>
        </div>
      </aside>
    </div>
  );
}
