Feature: Procedure calls

  Scenario: A procedure that is not registered is refused before running
    Given an empty graph
    When executing query:
      """
      CALL db.nothing()
      """
    Then a SemanticError should be raised at compile time: *

  Scenario: A CALL inside a query is refused in the same way
    Given an empty graph
    And having executed:
      """
      CREATE (:A)
      """
    When executing query:
      """
      MATCH (a:A) CALL db.nothing(1) YIELD x RETURN x
      """
    Then a SemanticError should be raised at compile time: *
