// Changing the theme and the language the way a user does: with the Settings page's selects.
//
// FOLLOW-UP (remove once the Settings page with its selects is on main): until then the Settings
// page is only a heading, and these helpers fall back to what exists: the stored records in local
// storage and a reload of the page, which the page reads at start exactly as it reads what the
// selects store.
import { By, clickNav, inPage, waitForHome } from "./app.mjs";

async function settingsSelect(driver, css) {
  await clickNav(driver, "/settings");
  const found = await driver.findElements(By.css(css));
  return found[0];
}

async function choose(select, value) {
  await select.findElement(By.css(`option[value="${value}"]`)).click();
}

async function reloadHome(driver) {
  await inPage(driver, "history.replaceState(null, '', '/'); location.reload();");
  await waitForHome(driver);
}

export async function chooseTheme(driver, theme) {
  const select = await settingsSelect(driver, "#theme-select");
  if (select) return choose(select, theme);
  await inPage(driver, "localStorage.setItem('theme', args[0]);", theme);
  await reloadHome(driver);
}

export async function chooseLanguage(driver, code) {
  const select = await settingsSelect(driver, "select.setting-select:not(#theme-select)");
  if (select) return choose(select, code);
  await inPage(driver, `
    const s = JSON.parse(localStorage.getItem('appSettings') || '{}');
    localStorage.setItem('appSettings', JSON.stringify({...s, language: args[0]}));`, code);
  await reloadHome(driver);
}
