// Changing the theme and the language the way a user does: with the Settings page's selects.
import { By, clickNav } from "./app.mjs";

async function choose(driver, css, value) {
  await clickNav(driver, "/settings");
  const select = await driver.findElement(By.css(css));
  await select.findElement(By.css(`option[value="${value}"]`)).click();
}

export async function chooseTheme(driver, theme) {
  await choose(driver, "#theme-select", theme);
}

export async function chooseLanguage(driver, code) {
  await choose(driver, "select.setting-select:not(#theme-select)", code);
}
