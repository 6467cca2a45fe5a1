// The sidebar: the application's name and one link per page (the Memory page has none).
import { useTranslation } from "react-i18next";
import { NavLink } from "react-router";

export const sidebarItems = [
  { path: "/home", icon: "🏠", labelKey: "nav.home" },
  { path: "/models", icon: "🤖", labelKey: "nav.models" },
  { path: "/usage", icon: "📊", labelKey: "nav.usage" },
  { path: "/notifications", icon: "🔔", labelKey: "nav.notifications" },
  { path: "/settings", icon: "🔧", labelKey: "nav.settings" },
] as const;

// What a sidebar link leaves in the history entry it makes, so the App root can tell its page
// changes from those of the pages' own controls.
const SIDEBAR_STATE = { via: "sidebar" } as const;

/** Whether a history entry's state says the sidebar made it. */
export function isSidebarNavigation(state: unknown): boolean {
  return typeof state === "object" && state !== null && (state as { via?: unknown }).via === SIDEBAR_STATE.via;
}

export function Sidebar() {
  const { t } = useTranslation();
  return (
    <aside className="sidebar">
      <div className="sidebar-header">
        <h2>Tidewick</h2>
      </div>
      <nav className="sidebar-nav">
        {sidebarItems.map((item) => (
          // NavLink adds the class "active" while its path is the current route.
          <NavLink key={item.path} to={item.path} state={SIDEBAR_STATE} className="nav-item">
            <span className="nav-icon">{item.icon}</span>
            <span className="nav-label">{t(item.labelKey)}</span>
          </NavLink>
        ))}
      </nav>
    </aside>
  );
}
